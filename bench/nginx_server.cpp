/*
 * Starts an nginx that serves `location /` with the caller's directives, and measures it through
 * its process ID.
 */
#include "nginx_server.hpp"

#include "proc_cpu.hpp"

namespace benchsupport {

NginxServer::NginxServer(const std::filesystem::path& certFile,
                         const std::filesystem::path& keyFile,
                         const std::string& locationDirectives)
    : nginx_(certFile, keyFile,
             testsupport::NginxDirectives{
                 "worker_processes auto;\nevents {}\n", "  access_log off;\n  sendfile on;\n",
                 "    location / {\n" + locationDirectives + "\n    }\n"}) {}

double NginxServer::cpuSeconds() const {
    // The workers are direct children of the master, so one level of parents is enough.
    return cpuSecondsWithChildren(nginx_.pid());
}

} // namespace benchsupport
