#include "nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn needs it

namespace Norvane::Testing {

namespace {

bool connectable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;  // NOLINT
    ::close(fd);
    return ok;
}

}  // namespace

std::string NatsServer::binary() {
    for (const char* path :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

int NatsServer::freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));  // NOLINT
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);  // NOLINT
    ::close(fd);
    return ntohs(address.sin_port);
}

NatsServer::NatsServer(Options options) : m_options(std::move(options)) {
    if (binary().empty()) {
        throw std::runtime_error("nats-server is not installed");
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-nats-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no scratch folder for nats-server");
    }
    m_dir = pattern;
    m_port = m_options.port != 0 ? m_options.port : freePort();
    start();
}

NatsServer::~NatsServer() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void NatsServer::start() {
    if (m_pid > 0) {
        return;
    }
    std::vector<std::string> args{binary(),
                                  "-a",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(m_port),
                                  "-l",
                                  (m_dir / "server.log").string()};
    if (m_options.jetstream) {
        args.insert(args.end(), {"-js", "-sd", (m_dir / "store").string()});
    }
    if (!m_options.serverName.empty()) {
        args.insert(args.end(), {"-n", m_options.serverName});
    }
    if (m_options.clusterPort != 0) {
        args.insert(args.end(), {"--cluster_name", "norvane-test", "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(m_options.clusterPort)});
        if (!m_options.routes.empty()) {
            args.insert(args.end(), {"--routes", m_options.routes});
        }
    }
    if (!m_options.config.empty()) {
        const std::filesystem::path file = m_dir / "server.conf";
        std::ofstream(file) << m_options.config;
        args.insert(args.end(), {"-c", file.string()});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        throw std::runtime_error("nats-server did not start");
    }
    if (!waitUntilListening(std::chrono::seconds{10})) {
        kill();
        throw std::runtime_error("nats-server does not listen on port " + std::to_string(m_port));
    }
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

bool NatsServer::waitUntilListening(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (connectable(m_port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

}  // namespace Norvane::Testing
