// The secure deployment of a network: what norvane-feed --write-server-config writes. A folder
// with a nats-server configuration that listens on one address only, requires TLS with a
// certificate made by a certificate authority of its own, runs JetStream with its store in the
// folder, and knows two users with bcrypt-hashed passwords: the feed's, the only one that may
// publish on the data subjects and write, purge or delete the bucket, and the hosts', which may
// only subscribe to the data subjects and read the bucket. Beside it, feed.env and host.env give
// each side its URL, user, password and certificate authority (NatsSettings::fromEnvFile reads
// them). Secrets and keys are readable by the owner only; no secret is printed.
#pragma once

#include <filesystem>
#include <string>

namespace Norvane::Nats {

struct DeploymentRequest {
    std::filesystem::path dir;       // created if missing; must not hold a configuration yet
    std::string host = "127.0.0.1";  // the one address the server listens on, in its certificate
    int port = 4222;
    std::string root = "nv";  // the feed's subject root and bucket, as in NatsSettings
    std::string bucket = "NV_MARKET";
    // bcrypt's work factor (4 to 31): each connection costs the server 2^cost rounds.
    int passwordCost = 11;
    int certificateDays = 825;
    // Replaces a configuration already in dir (its users' passwords change).
    bool overwrite = false;
    // TLS on the listener. Off only for a test bench whose client library cannot run TLS under
    // a race detector; norvane-feed never writes such a network.
    bool tls = true;
};

// What was written, as absolute paths.
struct Deployment {
    std::filesystem::path config;       // nats-server.conf
    std::filesystem::path ca;           // ca.pem: what clients check the server against
    std::filesystem::path certificate;  // server-cert.pem
    std::filesystem::path key;          // server-key.pem (owner only)
    std::filesystem::path feedEnv;      // feed.env (owner only)
    std::filesystem::path hostEnv;      // host.env (owner only)
    std::filesystem::path store;        // JetStream's store
    std::string url;                    // tls://host:port (nats:// without TLS)
};

inline constexpr const char* kFeedUser = "norvane-feed";
inline constexpr const char* kHostUser = "norvane-host";

// Writes the folder; throws std::runtime_error (saying what is wrong, never a secret) for a host,
// port, root, bucket or folder it cannot use safely, or a file it cannot write. The certificate
// authority's own key is not kept: a new certificate means a new deployment.
Deployment writeServerConfig(const DeploymentRequest& request);

// The host and port of "HOST:PORT" or "[v6]:PORT"; throws std::invalid_argument otherwise.
DeploymentRequest parseListen(const std::string& listen, DeploymentRequest request);

}  // namespace Norvane::Nats
