// A nats-server of the test's own: started on loopback on a port the system picks (the server
// binds port 0 and its log says which: no other test can take it in between), with JetStream in
// a scratch folder, and stopped (killed, if need be) when the object goes. A test may kill and
// start it again on the same ports, or give it a configuration (users, permissions, a cluster).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace Norvane::Testing {

class NatsServer {
  public:
    struct Options {
        std::string config;  // text of a configuration file; empty: none
        // Listens for routes on this port (0: not in a cluster). A JetStream cluster needs each
        // server's routes from the start, so the ports of all of them are chosen up front.
        int clusterPort = 0;
        std::string routes;      // nats-route:// URLs of the other servers, comma separated
        std::string serverName;  // needed in a cluster
        bool jetstream = true;
    };

    // The nats-server binary, or empty when it is not installed.
    static std::string binary();
    // A TCP port free on loopback at the time of the call, for cluster routes.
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
    // The port the server's log says it listens on for `what` ("client", "route"), or 0.
    int listening(const std::string& what) const;

    Options m_options;
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace Norvane::Testing
