// nginx as it runs in production, a master and its workers, serving HTTPS on
// a free loopback port for the benchmark's lifetime. Every path it writes is
// inside its own temporary folder.
#pragma once

#include "support/https_nginx.hpp"

#include <filesystem>
#include <string>

namespace benchsupport {

class NginxServer {
public:
    // `locationDirectives` go into `location /` (a root, or a proxy_pass).
    NginxServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                const std::string& locationDirectives);

    unsigned short port() const { return nginx_.port(); }
    // CPU seconds of the master and its workers so far.
    double cpuSeconds() const;

private:
    testsupport::HttpsNginx nginx_;
};

} // namespace benchsupport
