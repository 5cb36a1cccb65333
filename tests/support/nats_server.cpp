#include "nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "norvane/nats/deployment.h"

namespace Norvane::Testing {

// Below the kernel's ephemeral range: a port the kernel hands out (a server started with -p -1,
// a client's own end) can never take it between this check and the server binding it, which a
// port picked from the ephemeral range (bound to 0 and closed) does now and then on a busy
// machine, when the cluster's server then exits after it began listening for clients.
int NatsServer::freePort() {
    int ephemeralFrom = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralFrom;
    const int from = std::max(1024, ephemeralFrom - 16384);
    const int span = std::max(1, ephemeralFrom - from);
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919U +
                                      static_cast<unsigned>(std::time(nullptr))};
    for (int attempt = 0; attempt < span; ++attempt) {
        const int port = from + static_cast<int>(next.fetch_add(1) % static_cast<unsigned>(span));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound =
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;  // NOLINT
        ::close(fd);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

std::string NatsServer::binary() {
    for (const char* path :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::filesystem::path NatsServer::writeDeployment(const std::filesystem::path& dir) {
    Nats::DeploymentRequest request;
    request.dir = dir;
    request.host = "127.0.0.1";
    request.port = 4222;       // the command line gives each server its own
    request.passwordCost = 4;  // bcrypt's least: the same check, at a cost a suite can pay
    request.overwrite = true;
    // The NATS client 3.4 is not safe over TLS (its reader and flusher threads share one SSL
    // object unguarded): a run under ThreadSanitizer sets NORVANE_TEST_NATS_TLS=0 and has the
    // same users and permissions without it.
    const char* tls = std::getenv("NORVANE_TEST_NATS_TLS");  // NOLINT(concurrency-mt-unsafe)
    request.tls = tls == nullptr || std::string(tls) != "0";
    return Nats::writeServerConfig(request).config.parent_path();
}

natsConnection* NatsServer::connect(const Nats::NatsSettings& settings, bool sharedDelivery) {
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        return nullptr;
    }
    std::vector<const char*> servers;
    for (const std::string& server : settings.servers) {
        servers.push_back(server.c_str());
    }
    natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (!settings.user.empty()) {
        natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    }
    if (settings.tls) {
        natsOptions_SetSecure(options, true);
        natsOptions_LoadCATrustedCertificates(options, settings.caFile.c_str());
    }
    natsOptions_SetTimeout(options, 5000);
    natsOptions_UseGlobalMessageDelivery(options, sharedDelivery);
    if (natsConnection_Connect(&connection, options) != NATS_OK) {
        connection = nullptr;
    }
    natsOptions_Destroy(options);
    return connection;
}

Nats::NatsSettings NatsServer::settings(const char* envFile) const {
    Nats::NatsSettings out;
    if (secure()) {
        out = Nats::NatsSettings::fromEnvFile((m_deployment / envFile).string(), out);
    }
    out.servers = {url()};
    return out;
}

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no scratch folder");
    }
    m_path = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

NatsServer::NatsServer(Options options) : m_options(std::move(options)), m_dir(m_scratch.path()) {
    if (binary().empty()) {
        throw std::runtime_error("nats-server is not installed");
    }
    if (m_options.secure && m_options.config.empty()) {
        m_deployment = m_options.deployment.empty() ? writeDeployment(m_dir / "deployment")
                                                    : m_options.deployment;
    }
    start();
}

NatsServer::~NatsServer() {
    kill();
}

void NatsServer::start() {
    if (m_pid > 0) {
        return;
    }
    // Port -1: the server binds a free port; the same ports again when started again.
    const std::filesystem::path log = m_dir / "server.log";
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    std::vector<std::string> args{
        binary(), "-a",        "127.0.0.1", "-p", m_port != 0 ? std::to_string(m_port) : "-1",
        "-l",     log.string()};
    if (m_options.jetstream && !secure()) {
        args.insert(args.end(), {"-js", "-sd", (m_dir / "store").string()});
    }
    if (!m_options.serverName.empty()) {
        args.insert(args.end(), {"-n", m_options.serverName});
    }
    if (m_options.clusterPort != 0) {
        const std::string listen = "nats://127.0.0.1:" + std::to_string(m_options.clusterPort);
        args.insert(args.end(), {"--cluster_name", "norvane-test", "--cluster", listen});
        if (!m_options.routes.empty()) {
            args.insert(args.end(), {"--routes", m_options.routes});
        }
    }
    if (!m_options.config.empty()) {
        const std::filesystem::path file = m_dir / "server.conf";
        std::ofstream(file) << m_options.config;
        args.insert(args.end(), {"-c", file.string()});
    } else if (secure()) {
        // The deployment's file as written, but for a store of this server's own (servers of a
        // cluster share the deployment); address and port come from the command line.
        std::ifstream in(m_deployment / "nats-server.conf");
        std::ostringstream config;
        for (std::string line; std::getline(in, line);) {
            config << (line.find("store_dir:") != std::string::npos
                           ? "  store_dir: \"" + (m_dir / "store").string() + "\""
                           : line)
                   << "\n";
        }
        const std::filesystem::path file = m_dir / "server.conf";
        std::ofstream(file) << config.str();
        args.insert(args.end(), {"-c", file.string()});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The server dies with the thread that starts it (the test's), even one that crashes.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (m_pid < 0) {
        m_pid = -1;
        throw std::runtime_error("nats-server did not start");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    int port = 0;
    while (std::chrono::steady_clock::now() < until && (port = listening("client")) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    // A server of a cluster listens for its routes after its clients, and exits when it cannot.
    bool routing = m_options.clusterPort == 0;
    while (port != 0 && !routing && std::chrono::steady_clock::now() < until) {
        routing = listening("route") != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds{routing ? 0 : 10});
    }
    if (port == 0 || !routing) {
        kill();
        throw std::runtime_error("nats-server did not start; its log: " + log.string());
    }
    m_port = port;
}

void NatsServer::kill() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

int NatsServer::listening(const std::string& what) const {
    std::ifstream in(m_dir / "server.log");
    const std::string marker = "Listening for " + what + " connections on 127.0.0.1:";
    for (std::string line; std::getline(in, line);) {
        if (const std::size_t at = line.find(marker); at != std::string::npos) {
            return std::atoi(line.c_str() + at + marker.size());
        }
    }
    return 0;
}

}  // namespace Norvane::Testing
