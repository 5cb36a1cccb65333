// What a deployment's folder holds, and the checks that keep what goes into it from changing
// what the server's configuration or a shell that reads the env files does.
#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "deployment/certificates.h"
#include "norvane/nats/deployment.h"

namespace Norvane::Nats {

namespace {

namespace fs = std::filesystem;

// True when every character is an ASCII letter or digit or is in allowed. The ranges are spelled
// out so that no locale can let other letters in, and bytes beyond ASCII fail. Empty text passes,
// so callers that need a value test for empty themselves.
bool allOf(const std::string& text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               allowed.find(c) != std::string_view::npos;
    });
}

// A host name or address: letters, digits, '-', '.', and ':' for IPv6.
void checkHost(const std::string& host) {
    // 253 characters is the longest a DNS name may be. Brackets are not in the set: "::1" passes
    // and "[::1]" does not, so an IPv6 address must come here bare, as parseListen leaves it.
    if (host.empty() || host.size() > 253 || !allOf(host, "-.:")) {
        throw std::runtime_error("--listen: not a host name or address");
    }
}

// Subject tokens of the feed's own kind: no wildcard, no empty token.
void checkRoot(const std::string& root) {
    // "nv" and "nv.eu" pass; ".nv", "nv." and "nv..eu" would each make an empty token. '*' and '>'
    // are outside the set, so a root cannot widen the permissions built from it.
    if (root.empty() || !allOf(root, "-_.") || root.front() == '.' || root.back() == '.' ||
        root.find("..") != std::string::npos) {
        throw std::runtime_error("subject root: letters, digits, '-', '_' in '.'-separated tokens");
    }
}

// No '.' here, unlike the root: the name becomes one token of the "$KV." and "$JS.API" subjects
// below, and a dot would split it in two.
void checkBucket(const std::string& bucket) {
    if (bucket.empty() || !allOf(bucket, "-_")) {
        throw std::runtime_error("bucket: letters, digits, '-' and '_' only");
    }
}

// The folder's path goes into the server's configuration and the env files unquoted by a shell:
// characters either could read otherwise are refused.
void checkFolder(const fs::path& dir) {
    if (!allOf(dir.string(), "/._+-@,")) {
        throw std::runtime_error(
            "the folder's path may hold letters, digits and / . _ + - @ , only");
    }
}

// Owner-only files are created so: there is no moment at which another user could open them.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // text cannot land in a file elsewhere.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    // The mode given to open counts only for a new file, and less the umask. This sets it exactly,
    // also on a file being overwritten, before any of the text is in it.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from done until all of it is out.
    // Empty text skips the loop and leaves an empty file.
    while (ok && done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        ok = wrote > 0;
        done += ok ? static_cast<std::size_t>(wrote) : 0;
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. Its own result counts too, as some file systems report a write error only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A bcrypt hash, as the server's configuration takes it.
std::string bcrypt(const std::string& password, int cost) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    // With no random bytes passed in, the library takes them from the system itself, so equal
    // passwords still get different hashes.
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt.data(), static_cast<int>(salt.size())) ==
        nullptr) {
        throw std::runtime_error("bcrypt: no salt");
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), salt.data(), data.get(), sizeof(crypt_data));
    // The library may report failure by a string that starts with '*' instead of a null pointer;
    // written to the configuration, that would be a password nobody can match.
    if (hash == nullptr || hash[0] == '*') {
        throw std::runtime_error("bcrypt: no hash");
    }
    // The hash points into data, so it is copied out before data is wiped. OPENSSL_cleanse is used
    // because a plain memset just before the memory is freed may be optimised away.
    std::string out(hash);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return out;
}

// Nothing is escaped: the text must hold no quote or backslash. The checks above keep both out of
// the host, root, bucket and folder. A bcrypt hash needs the quotes for its '$' signs.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// An array for the server's configuration: the items nv.a and nv.b give ["nv.a", "nv.b"]. While
// out holds just the opening bracket its size is 1, so no comma goes before the first item.
std::string list(std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const std::string& item : items) {
        out += (out.size() > 1 ? ", " : "") + quoted(item);
    }
    return out + "]";
}

// The NAME=value lines that NatsSettings::fromEnvFile reads. Values stand unquoted, so they must
// hold nothing a shell would interpret. The CA line is left out without TLS because its presence
// turns TLS on in the reader.
std::string envFile(const Deployment& deployment, const char* user, const std::string& password,
                    bool tls) {
    return "# Settings of a norvane network user; keep this file to its owner.\n"
           "NORVANE_NATS_URL=" +
           deployment.url + "\nNORVANE_NATS_USER=" + user + "\nNORVANE_NATS_PASSWORD=" + password +
           (tls ? "\nNORVANE_NATS_CA=" + deployment.ca.string() : std::string()) + "\n";
}

}  // namespace

// Fills in host and port and hands the rest of the request back as it came. Only the shape is
// checked here; the host's characters are left to writeServerConfig.
DeploymentRequest parseListen(const std::string& listen, DeploymentRequest request) {
    // The last colon divides host from port, so an IPv6 address keeps its own: "[::1]:4222" gives
    // "[::1]", then "::1", and port 4222. Bare "::1:4222" is refused, since its address and port
    // cannot be told apart for certain.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        throw std::invalid_argument("--listen: HOST:PORT expected");
    }
    std::string host = listen.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw std::invalid_argument("--listen: an IPv6 address goes in brackets, [::1]:4222");
    }
    const std::string port = listen.substr(colon + 1);
    // At most five digits, so stoi below cannot overflow: the largest it can see is 99999, which
    // the range check then refuses. A sign or a space is refused here as well.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("--listen: the port is a number from 1 to 65535");
    }
    request.port = std::stoi(port);
    if (request.port < 1 || request.port > 65535) {
        throw std::invalid_argument("--listen: the port is a number from 1 to 65535");
    }
    request.host = std::move(host);
    return request;
}

// Checks the request, prepares the folder, makes keys and passwords in memory, and writes the
// files last. The checks repeat some of parseListen's because a request may be filled in without
// it.
Deployment writeServerConfig(const DeploymentRequest& request) {
    checkHost(request.host);
    checkRoot(request.root);
    checkBucket(request.bucket);
    if (request.port < 1 || request.port > 65535) {
        throw std::runtime_error("the port is a number from 1 to 65535");
    }
    // The range bcrypt itself defines. Each step doubles the work: 10 means 1,024 rounds, 11 means
    // 2,048.
    if (request.passwordCost < 4 || request.passwordCost > 31) {
        throw std::runtime_error("bcrypt's cost is from 4 to 31");
    }
    std::error_code error;
    fs::create_directories(request.dir, error);
    // Absolute, because the path is written into files read by programs that may run from another
    // directory. This call sets error anew, so is_directory is what catches a folder that could
    // not be made.
    const fs::path dir = fs::absolute(request.dir, error).lexically_normal();
    if (error || !fs::is_directory(dir)) {
        throw std::runtime_error("cannot make the folder " + request.dir.string());
    }
    // Checked only now because the absolute path also brings in the current directory, whose
    // characters matter just as much.
    checkFolder(dir);
    ::chmod(dir.c_str(), 0700);

    Deployment out;
    out.config = dir / "nats-server.conf";
    out.ca = dir / "ca.pem";
    out.certificate = dir / "server-cert.pem";
    out.key = dir / "server-key.pem";
    out.feedEnv = dir / "feed.env";
    out.hostEnv = dir / "host.env";
    out.store = dir / "store";
    // Only the listen line and the URL take an IPv6 address in brackets; the certificate is made
    // for the bare host.
    const bool v6 = request.host.find(':') != std::string::npos;
    const std::string address = v6 ? "[" + request.host + "]" : request.host;
    out.url = (request.tls ? "tls://" : "nats://") + address + ":" + std::to_string(request.port);
    // The configuration alone stands for an existing deployment. The test comes before any key or
    // password is made, so a refusal leaves the old files as they were.
    if (!request.overwrite && fs::exists(out.config)) {
        throw std::runtime_error(out.config.string() +
                                 " is there already (its users would lose their passwords)");
    }

    const detail::ServerCredentials tls =
        request.tls ? detail::makeServerCredentials(request.host, request.certificateDays)
                    : detail::ServerCredentials{};
    // 32 bytes become 43 characters, within the 72 bytes bcrypt reads, and none of them needs
    // quoting in an env file. The plain passwords go to the env files; the configuration gets
    // their hashes.
    const std::string feedPassword = detail::randomSecret(32);
    const std::string hostPassword = detail::randomSecret(32);

    const std::string& root = request.root;
    // JetStream keeps a key-value bucket in a stream named KV_ and the bucket: NV_MARKET is in
    // KV_NV_MARKET. The hosts' read permissions must name that stream.
    const std::string stream = "KV_" + request.bucket;
    std::ostringstream config;
    // A user with an allow list may use nothing outside it, so a subject added to the feed or the
    // platform needs a place here too. The feed's allow_responses lets it answer history requests
    // on a host's inbox, which its publish list does not name.
    config << "# The network of one norvane feed, written by norvane-feed --write-server-config.\n"
              "# Run: nats-server -c "
           << out.config.string() << "\n"
           << "listen: " << quoted(address + ":" + std::to_string(request.port)) << "\n"
           << "jetstream {\n  store_dir: " << quoted(out.store.string()) << "\n}\n"
           << (request.tls ? "tls {\n  cert_file: " + quoted(out.certificate.string()) +
                                 "\n  key_file: " + quoted(out.key.string()) + "\n  timeout: 5\n}\n"
                           : std::string())
           << "authorization {\n  users: [\n"
           // The feed alone publishes the data and manages the bucket.
           << "    { user: " << quoted(kFeedUser)
           << ", password: " << quoted(bcrypt(feedPassword, request.passwordCost))
           << ",\n      permissions: {\n        publish: { allow: "
           << list({root + ".tick.*", root + ".batch.*", root + ".chain.*",
                    root + ".feed.heartbeat", "$JS.API.>", "$KV." + request.bucket + ".>"})
           << " }\n        subscribe: { allow: " << list({"_INBOX.>", root + ".feed.history"})
           << " }\n        allow_responses: true\n      } }\n"
           // Hosts read: the data subjects, the bucket by the two requests a read makes (the
           // stream's description when binding, a direct get per key), and the feed's latest
           // deltas, which only the feed hears and answers.
           << "    { user: " << quoted(kHostUser)
           << ", password: " << quoted(bcrypt(hostPassword, request.passwordCost))
           << ",\n      permissions: {\n        publish: { allow: "
           << list({"$JS.API.STREAM.INFO." + stream, "$JS.API.DIRECT.GET." + stream + ".>",
                    "$JS.API.STREAM.MSG.GET." + stream, root + ".feed.history"})
           << " }\n        subscribe: { allow: "
           << list({root + ".tick.*", root + ".batch.*", root + ".chain.*",
                    root + ".feed.heartbeat", "_INBOX.>"})
           << " }\n      } }\n  ]\n}\n";

    // The files the configuration names are written before it. The key is for its owner only; the
    // certificates are public by nature, and hosts need the authority's to check the server.
    if (request.tls) {
        writeFile(out.key, tls.keyPem, 0600);
        writeFile(out.certificate, tls.certificatePem, 0644);
        writeFile(out.ca, tls.caPem, 0644);
    }
    // Owner-only although it holds just hashes, since a hash can still be used to test guesses.
    // Both env files must come from the same run as this file, or their passwords will not match
    // it.
    writeFile(out.config, config.str(), 0600);
    writeFile(out.feedEnv, envFile(out, kFeedUser, feedPassword, request.tls), 0600);
    writeFile(out.hostEnv, envFile(out, kHostUser, hostPassword, request.tls), 0600);
    fs::create_directories(out.store, error);
    return out;
}

}  // namespace Norvane::Nats
