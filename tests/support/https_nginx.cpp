/*
 * Writes an nginx configuration into a private temporary folder, starts nginx on it and waits
 * until it accepts connections. Both constructors end in start(), which wraps the caller's
 * directives for the three levels in the parts common to every instance and tries up to five
 * ports. Once a constructor returns, port_ and process_ belong to the same running server; if no
 * attempt works, it throws with the last output. The log readers simply read files from that
 * folder.
 */
#include "support/https_nginx.hpp"

#include "support/loopback_port.hpp"

#include <stdexcept>

namespace testsupport {

namespace {
// Debian puts nginx in /usr/sbin, which a non-root PATH may lack.
std::string nginxProgram() {
    return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
}
} // namespace

// Packs the simple form into the three levels that start() expects. The events block is there
// because nginx refuses a configuration without one. `serverDirectives` follow the root line
// inside the server block.
HttpsNginx::HttpsNginx(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                       const std::string& serverDirectives)
    : root_(dir_ / "www") {
    std::filesystem::create_directories(root_);
    const auto d = dir_.path().string();
    start(certFile, keyFile,
          {"master_process off;\n"
           "events { worker_connections 64; }\n",
           "  log_format tests '$uri $status $body_bytes_sent $gzip_ratio';\n"
           "  access_log " +
               d +
               "/access.log tests;\n"
               "  default_type application/octet-stream;\n",
           "    root " + root_.string() + ";\n" + serverDirectives});
}

// Unlike the other constructor, this one does not create root_, and `directives.main` has to bring
// its own events block.
HttpsNginx::HttpsNginx(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                       const NginxDirectives& directives)
    : root_(dir_ / "www") {
    start(certFile, keyFile, directives);
}

void HttpsNginx::start(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                       const NginxDirectives& directives) {
    const auto config = dir_ / "nginx.conf";
    const auto d = dir_.path().string();
    std::string lastLog;
    // Another process may take the port between our look and nginx's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        // Rewritten on each attempt, since the port is part of the text. The main and http texts
        // are joined to the next line without a separator, so each must end as a complete
        // directive. The temporary paths are set because the built-in ones may lie in system
        // folders.
        writeFile(config, "daemon off;\n" + directives.main + "error_log " + d +
                              "/error.log info;\n"
                              "pid " +
                              d +
                              "/nginx.pid;\n"
                              "http {\n" +
                              directives.http + "  client_body_temp_path " + d +
                              "/body;\n"
                              "  proxy_temp_path " +
                              d +
                              "/proxy;\n"
                              "  fastcgi_temp_path " +
                              d +
                              "/fastcgi;\n"
                              "  uwsgi_temp_path " +
                              d +
                              "/uwsgi;\n"
                              "  scgi_temp_path " +
                              d +
                              "/scgi;\n"
                              "  server {\n"
                              "    listen 127.0.0.1:" +
                              std::to_string(port) +
                              " ssl;\n"
                              "    server_name localhost;\n"
                              "    ssl_certificate " +
                              certFile.string() +
                              ";\n"
                              "    ssl_certificate_key " +
                              keyFile.string() + ";\n" + directives.server +
                              "\n  }\n"
                              "}\n");
        // -e: the log for messages before the configuration is read, which
        // would otherwise go to a system path.
        process_.emplace(std::vector<std::string>{nginxProgram(), "-p", d, "-c", config.string(),
                                                  "-e", d + "/startup.log"},
                         dir_ / "nginx.out");
        // Accepting alone proves little: a stranger that took the port would accept too, so our
        // own process must also be alive.
        if (process_->waitUntilAccepting(port) && process_->running()) {
            port_ = port;
            return;
        }
        // Read before reset(), which destroys the object that log() is called on.
        lastLog = process_->log() + errorLog();
        process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + lastLog);
}

std::string HttpsNginx::accessLog() const {
    return readFile(dir_ / "access.log");
}
std::string HttpsNginx::errorLog() const {
    return readFile(dir_ / "error.log");
}

} // namespace testsupport
