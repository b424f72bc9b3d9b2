#include "nginx_server.hpp"

#include "proc_cpu.hpp"

#include <filesystem>
#include <stdexcept>

namespace benchsupport {

namespace {

// Debian puts nginx in /usr/sbin, which a non-root PATH may lack.
std::string nginxProgram() {
    return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
}

std::string config(const std::string& dir, unsigned short port, const std::string& cert,
                   const std::string& key, const std::string& location) {
    return "daemon off;\n"
           "worker_processes auto;\n"
           "pid " +
           dir +
           "/nginx.pid;\n"
           "error_log " +
           dir +
           "/error.log;\n"
           "events {}\n"
           "http {\n"
           "  access_log off;\n"
           "  sendfile on;\n"
           "  default_type application/octet-stream;\n"
           "  client_body_temp_path " +
           dir +
           "/body;\n"
           "  proxy_temp_path " +
           dir +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           dir +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           dir +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           dir +
           "/scgi;\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) +
           " ssl;\n"
           "    server_name localhost;\n"
           "    ssl_certificate " +
           cert +
           ";\n"
           "    ssl_certificate_key " +
           key +
           ";\n"
           "    location / {\n" +
           location +
           "\n    }\n"
           "  }\n"
           "}\n";
}

} // namespace

NginxServer::NginxServer(const std::filesystem::path& certFile,
                         const std::filesystem::path& keyFile,
                         const std::string& locationDirectives) {
    const auto d = dir_.path().string();
    std::string lastLog;
    // Another process may take the port between our look and nginx's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = testsupport::freeLoopbackPort();
        testsupport::writeFile(dir_ / "nginx.conf", config(d, port, certFile.string(),
                                                           keyFile.string(), locationDirectives));
        // -e: the log for messages before the configuration is read, which
        // would otherwise go to a system path.
        process_.emplace(std::vector<std::string>{nginxProgram(), "-p", d, "-c",
                                                  (dir_ / "nginx.conf").string(), "-e",
                                                  d + "/startup.log"},
                         dir_ / "nginx.out");
        if (process_->waitUntilAccepting(port) && process_->running()) {
            port_ = port;
            return;
        }
        lastLog = process_->log();
        process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + lastLog);
}

double NginxServer::cpuSeconds() const {
    return cpuSecondsWithChildren(process_->pid());
}

} // namespace benchsupport
