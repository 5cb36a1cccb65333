// Keys and certificates of a deployment, made with OpenSSL: a certificate authority that lives
// only as long as the call, and the server's certificate it signs for one host name or address.
#pragma once

#include <string>

namespace Norvane::Nats::detail {

struct ServerCredentials {
    std::string caPem;           // the authority's certificate
    std::string certificatePem;  // the server's, for the host
    std::string keyPem;          // the server's private key
};

// Throws std::runtime_error when OpenSSL fails.
ServerCredentials makeServerCredentials(const std::string& host, int days);

// Random bytes as URL-safe base64 without padding, for passwords.
std::string randomSecret(int bytes);

}  // namespace Norvane::Nats::detail
