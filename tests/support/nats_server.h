// A nats-server of the test's own: started on loopback on a port the system picks, with
// JetStream in a scratch folder, and stopped (killed, if need be) when the object goes. A test
// may kill and restart it, or give it a configuration (users, permissions, a cluster).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace Norvane::Testing {

class NatsServer {
  public:
    struct Options {
        std::string config;      // text of a configuration file; empty: none
        int port = 0;            // 0: picked by the system (kept across restarts)
        int clusterPort = 0;     // 0: not in a cluster
        std::string routes;      // nats-route:// URLs of the other servers, comma separated
        std::string serverName;  // needed in a cluster
        bool jetstream = true;
    };

    // The nats-server binary, or empty when it is not installed.
    static std::string binary();
    // A free TCP port on loopback at the time of the call.
    static int freePort();

    explicit NatsServer(Options options);
    NatsServer() : NatsServer(Options{}) {}
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }
    // SIGKILL, as a crash would: no goodbye to the clients.
    void kill();
    // Starts it again on the same port and storage folder.
    void start();
    bool running() const { return m_pid > 0; }

  private:
    bool waitUntilListening(std::chrono::milliseconds timeout) const;

    Options m_options;
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace Norvane::Testing
