/*
 * Builds, with OpenSSL, a fresh certificate authority and a server certificate signed by it, and
 * turns random bytes into printable secrets. A certificate is first filled in, then given its
 * extensions, and signed last, because the signature covers everything before it. OpenSSL objects
 * sit in owning pointers and failed checks throw, so an error at any step frees what was made so
 * far. The authority's private key exists only during makeServerCredentials; callers get PEM texts
 * of both certificates and of the server's key.
 */
#include "deployment/certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Norvane::Nats::detail {

namespace {

// Takes the OpenSSL free function as a template argument, so the owning pointers below store no
// function pointer and cannot be paired with the wrong one at run time.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL: ") + what);
    }
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "no key");
    return key;
}

bool isAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, and so an IPv4 one too; the parsed bytes are not used,
    // only whether parsing succeeded.
    std::array<unsigned char, 16> buffer{};
    return ::inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context supplies what values such as "hash" and "keyid" are computed from, so the
    // certificate's public key must be set before this is called.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    require(extension != nullptr, "certificate extension");
    // The certificate takes a copy, so the local extension is still freed here; -1 appends it
    // after those already present.
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "certificate extension");
}

// issuer null: self-signed.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, int days) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "no certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    require(X509_set_version(certificate.get(), 2) == 1, "certificate version");
    const Number serial(BN_new());
    // 127 random bits keep the serial positive and within 16 bytes, and make a repeat between
    // certificates very unlikely.
    require(
        serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial number");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
            "serial number");
    // An hour back, for clocks a little behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // Counted from now, not from the start above: 825 days are 71,280,000 seconds, and the whole
    // validity is an hour longer.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 86400);
    require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1,
            "subject name");
    // When self-signed, the issuer name is copied from the certificate's own subject, which is why
    // the subject is filled in first.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1,
            "issuer name");
    // Must precede the authority identifier, which for a self-signed certificate is taken from
    // this very extension. The result is returned unsigned so that callers can add more.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    // X509_sign returns the signature's size, not 1, on success. An extension added after this
    // would not match the signature.
    require(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

std::string pem(X509* certificate) {
    const Bio bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory; the returned string copies it before bio is
    // destroyed.
    return {data, static_cast<std::size_t>(size)};
}

std::string pem(EVP_PKEY* key) {
    const Bio bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the text holds the private key unencrypted.
    require(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                       nullptr) == 1,
            "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace

ServerCredentials makeServerCredentials(const std::string& host, int days) {
    const Key authorityKey = newKey();
    const Certificate authority =
        newCertificate(authorityKey.get(), "norvane deployment authority", nullptr, days);
    // pathlen:0 lets this authority sign server certificates but no further authority beneath it.
    addExtension(authority.get(), authority.get(), NID_basic_constraints,
                 "critical,CA:TRUE,pathlen:0");
    addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(authority.get(), authorityKey.get());

    const Key serverKey = newKey();
    const Certificate server = newCertificate(serverKey.get(), host, authority.get(), days);
    addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    // An address is named both ways: clients differ in which they compare with the URL's host.
    addExtension(server.get(), authority.get(), NID_subject_alt_name,
                 isAddress(host) ? "IP:" + host + ",DNS:" + host : "DNS:" + host);
    // Signed with the authority's key, not serverKey: this is what lets a client holding only the
    // authority's certificate verify the server.
    sign(server.get(), authorityKey.get());
    return {pem(authority.get()), pem(server.get()), pem(serverKey.get())};
}

// Six bits pick one of 64 characters, without padding, so the text is longer than bytes: 32 bytes
// give 43 characters.
std::string randomSecret(int bytes) {
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    require(RAND_bytes(raw.data(), bytes) == 1, "no random bytes");
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int held = 0;
    for (const unsigned char byte : raw) {
        // Older bits shift out of the top harmlessly, as only the lowest held bits are read. A
        // first byte FF yields index 63, '_', and leaves two bits.
        bits = (bits << 8U) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kAlphabet[(bits >> static_cast<unsigned>(held)) & 63U]);
        }
    }
    // The last two or four bits are filled up with zeros on the right: a lone FF ends with index
    // 48, giving "_w".
    if (held > 0) {
        out.push_back(kAlphabet[(bits << static_cast<unsigned>(6 - held)) & 63U]);
    }
    // Wipes the raw bytes before the vector returns its memory, with a call the compiler does not
    // optimise away; the returned text is the caller's to protect.
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace Norvane::Nats::detail
