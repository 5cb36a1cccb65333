#include "nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Norvane::Testing {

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

std::string NatsServer::binary() {
    for (const char* path :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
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
    // Port -1: the server binds a free port; the same ports again when started again.
    const std::filesystem::path log = m_dir / "server.log";
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    std::vector<std::string> args{
        binary(), "-a",        "127.0.0.1", "-p", m_port != 0 ? std::to_string(m_port) : "-1",
        "-l",     log.string()};
    if (m_options.jetstream) {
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
    if (port == 0) {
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
