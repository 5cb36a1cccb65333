// A nats-server of the test's own: started on loopback on a port the system picks (the server
// binds port 0 and its log says which: no other test can take it in between), with JetStream in
// a scratch folder, and stopped (killed, if need be) when the object goes. By default it runs the
// secure deployment norvane-feed writes (TLS, the feed's and the hosts' users and permissions);
// a test may instead run it open or with a configuration of its own, join it to a cluster, and
// kill and start it again on the same ports.
#pragma once

#include <nats/nats.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "norvane/nats/platform.h"

namespace Norvane::Testing {

// A folder of the test's own under the temporary folder, removed with it.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

class NatsServer {
  public:
    struct Options {
        // The secure deployment; off, the server takes anyone (the hosts' checks then stand
        // alone). A configuration of the test's own replaces it.
        bool secure = true;
        std::filesystem::path deployment;  // one written by writeDeployment, for a cluster
        std::string config;                // text of a configuration file; empty: none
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
    // A plain client connection with these settings (user, TLS), or null; the caller closes
    // and destroys it. sharedDelivery: its subscriptions share the client's delivery threads.
    static natsConnection* connect(const Nats::NatsSettings& settings, bool sharedDelivery = false);
    // Writes a secure deployment for loopback into dir, for servers that share its users.
    static std::filesystem::path writeDeployment(const std::filesystem::path& dir);

    explicit NatsServer(Options options);
    NatsServer() : NatsServer(Options{}) {}
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    std::string url() const {
        return (tls() ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(m_port);
    }
    // Secure, and with TLS (see writeDeployment).
    bool tls() const { return secure() && std::filesystem::exists(m_deployment / "ca.pem"); }
    bool secure() const { return !m_deployment.empty(); }
    // What the feed and a host connect with: this server, and on a secure one the users and
    // certificate authority of its env files.
    Nats::NatsSettings feedSettings() const { return settings("feed.env"); }
    Nats::NatsSettings hostSettings() const { return settings("host.env"); }
    // The deployment's folder (empty when the server is open).
    const std::filesystem::path& deployment() const { return m_deployment; }
    int port() const { return m_port; }
    // SIGKILL, as a crash would: no goodbye to the clients.
    void kill();
    // Starts it again on the same port and storage folder.
    void start();
    bool running() const { return m_pid > 0; }

  private:
    // The port the server's log says it listens on for `what` ("client", "route"), or 0.
    int listening(const std::string& what) const;
    Nats::NatsSettings settings(const char* envFile) const;

    Options m_options;
    ScratchFolder m_scratch;
    std::filesystem::path m_dir;
    std::filesystem::path m_deployment;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace Norvane::Testing
