// A private nginx serving HTTPS on a free loopback port, for download tests
// against a real web server: static files, gzip, redirects, error pages.
// Runs in the foreground as one process (no master, no workers, no user
// switch), with every path it writes inside its own temporary folder. The
// benchmarks give it directives of their own (a master and its workers, no
// access log).
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// What goes into each level of the configuration, beside the listener, the
// certificate, the logs and the temporary paths that every instance has.
struct NginxDirectives {
    std::string main; // the top level, the events block included
    std::string http;
    std::string server;
};

class HttpsNginx {
public:
    // `serverDirectives` go into the server block (locations, gzip, ...); files
    // are served from root(). The certificate and key are given as PEM files.
    HttpsNginx(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
               const std::string& serverDirectives = "");
    // Only what `directives` say, and nothing served from root() unless they say so.
    HttpsNginx(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
               const NginxDirectives& directives);

    unsigned short port() const { return port_; }
    // "localhost:<port>", the form of a relay endpoint.
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    // The folder served as "/"; files may be added while it runs.
    const std::filesystem::path& root() const { return root_; }
    // One line per request: "<uri> <status> <body bytes sent> <gzip ratio>".
    std::string accessLog() const;
    std::string errorLog() const;
    // The process started (the master, when there are workers).
    pid_t pid() const { return process_->pid(); }

private:
    void start(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
               const NginxDirectives& directives);

    TempDir dir_{"ferrovane-nginx"};
    std::filesystem::path root_;
    unsigned short port_ = 0;
    std::optional<ChildProcess> process_;
};

} // namespace testsupport
