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

// A failure with the text that tells a person what was refused and why.
struct Error {
    std::error_code code;
    std::string text;
    explicit operator bool() const { return static_cast<bool>(code); }
    const std::string& message() const { return text; }
};

// Creates `dir` if needed and writes ca.pem, cert.pem and key.pem into it. The
// CA's private key is never written: nothing else can be signed with it later.
//
// Every file is written afresh under a temporary name (created exclusively,
// never through a symbolic link, with its mode set explicitly: 0644, the key
// 0600) and then renamed into place, so neither a planted link nor the mode of
// an old file decides where or how a key lands. A directory that someone else
// can write to is refused: it is a symbolic link, not ours, or writable by
// group or others without being a sticky directory of our own.
Error create(const std::filesystem::path& dir, const Request& request, Files& files);

inline Error create(const std::filesystem::path& dir, Files& files) {
    return create(dir, Request{}, files);
}

} // namespace devca
