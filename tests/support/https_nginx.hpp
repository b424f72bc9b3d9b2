// A private nginx serving HTTPS on a free loopback port, for download tests
// against a real web server: static files, gzip, redirects, error pages.
// Runs in the foreground as one process (no master, no workers, no user
// switch), with every path it writes inside its own temporary folder.
#pragma once

#include "support/proxies.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class HttpsNginx {
public:
    // `serverDirectives` go into the server block (locations, gzip, ...); files
    // are served from root(). The certificate and key are given as PEM files.
    HttpsNginx(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
               const std::string& serverDirectives = "");

    unsigned short port() const { return port_; }
    // "localhost:<port>", the form of a relay endpoint.
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    // The folder served as "/"; files may be added while it runs.
    const std::filesystem::path& root() const { return root_; }
    // One line per request: "<uri> <status> <body bytes sent> <gzip ratio>".
    std::string accessLog() const;
    std::string errorLog() const;

private:
    TempDir dir_{"ferrovane-nginx"};
    std::filesystem::path root_;
    unsigned short port_ = 0;
    std::optional<ChildProcess> process_;
};

} // namespace testsupport
