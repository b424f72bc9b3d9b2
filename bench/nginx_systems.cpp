#include "nginx_systems.hpp"

#include "measured_child.hpp"

#include <stdexcept>

namespace benchsupport {

namespace {

std::string rootDirective(const NginxFiles& files) {
    return "      root " + files.root.string() + ";";
}

// Streams the answer through memory buffers and never spools it to a temporary
// file (proxy_max_temp_file_size 0), as a relay streams; the buffers are
// larger than the 4k/8k defaults, as a proxy meant for big files would have.
// The upstream's certificate is verified against the development CA, as our
// clients verify the relay's.
std::string proxyDirectives(const NginxFiles& files, unsigned short upstream) {
    return "      proxy_pass https://127.0.0.1:" + std::to_string(upstream) +
           ";\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_buffering on;\n"
           "      proxy_max_temp_file_size 0;\n"
           "      proxy_buffer_size 64k;\n"
           "      proxy_buffers 8 64k;\n"
           "      proxy_busy_buffers_size 128k;\n"
           "      proxy_ssl_verify on;\n"
           "      proxy_ssl_name localhost;\n"
           "      proxy_ssl_trusted_certificate " +
           files.caFile.string() + ";";
}

struct CurlResult {
    double seconds = 0;
    std::uint64_t bytes = 0;
    double cpu = 0;
};

// One `curl -o /dev/null`, from its start to its exit.
CurlResult curlGet(const NginxFiles& files, unsigned short port) {
    const auto start = Clock::now();
    MeasuredChild curl({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}\n", "--cacert",
                        files.caFile.string(),
                        "https://localhost:" + std::to_string(port) + "/" + files.name},
                       {});
    const auto line = curl.readLine();
    curl.drain();
    const auto ended = curl.wait();
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ended.exitCode != 0 || !line)
        throw std::runtime_error("curl failed: " + line.value_or(""));
    const auto bytes = std::stoull(*line);
    if (bytes != std::filesystem::file_size(files.root / files.name))
        throw std::runtime_error("curl got " + *line + " bytes");
    return {seconds, bytes, ended.cpuSeconds};
}

} // namespace

NginxOneHop::NginxOneHop(const NginxFiles& files)
    : files_(files), origin_(files.cert, files.key, rootDirective(files)) {}

Sample NginxOneHop::measure() {
    const double originBefore = origin_.cpuSeconds();
    const auto got = curlGet(files_, origin_.port());
    return {got.seconds, got.bytes, origin_.cpuSeconds() - originBefore, 0, got.cpu};
}

NginxTwoHops::NginxTwoHops(const NginxFiles& files)
    : files_(files), origin_(files.cert, files.key, rootDirective(files)),
      proxy_(files.cert, files.key, proxyDirectives(files, origin_.port())) {}

Sample NginxTwoHops::measure() {
    const double originBefore = origin_.cpuSeconds();
    const double proxyBefore = proxy_.cpuSeconds();
    const auto got = curlGet(files_, proxy_.port());
    return {got.seconds, got.bytes, origin_.cpuSeconds() - originBefore,
            proxy_.cpuSeconds() - proxyBefore, got.cpu};
}

} // namespace benchsupport
