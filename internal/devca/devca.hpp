// Development certificates: a fresh local CA and a server certificate signed by
// it, written as PEM files. Used by the relay's development mode and by tests;
// never by production deployments, which bring their own certificate.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace devca {

struct Request {
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};
    int validDays = 30;
};

// The files written into a directory.
struct Files {
    std::filesystem::path ca;   // ca.pem: the CA certificate clients trust
    std::filesystem::path cert; // cert.pem: the server certificate
    std::filesystem::path key;  // key.pem: the server's private key (mode 0600)
};

// Creates `dir` if needed and writes ca.pem, cert.pem and key.pem into it. The
// CA's private key is never written: nothing else can be signed with it later.
std::error_code create(const std::filesystem::path& dir, const Request& request, Files& files);

inline std::error_code create(const std::filesystem::path& dir, Files& files) {
    return create(dir, Request{}, files);
}

} // namespace devca
