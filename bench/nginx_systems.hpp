// curl fetching the file over HTTPS from nginx, directly (one hop) and through
// a second nginx acting as a reverse proxy (two hops, TLS on both).
#pragma once

#include "nginx_server.hpp"
#include "transfer_system.hpp"

#include <filesystem>

namespace benchsupport {

struct NginxFiles {
    std::filesystem::path root;              // served as "/"; readable by nginx's workers
    std::string name;                        // the file under `root`
    std::filesystem::path caFile, cert, key; // one certificate for both servers
};

// curl <- nginx
class NginxOneHop : public TransferSystem {
public:
    explicit NginxOneHop(const NginxFiles& files);
    std::string name() const override { return "curl <- nginx"; }
    bool hasMiddle() const override { return false; }
    Sample measure() override;

private:
    NginxFiles files_;
    NginxServer origin_;
};

// curl <- nginx proxy <- nginx
class NginxTwoHops : public TransferSystem {
public:
    explicit NginxTwoHops(const NginxFiles& files);
    std::string name() const override { return "curl <- nginx proxy <- nginx"; }
    Sample measure() override;

private:
    NginxFiles files_;
    NginxServer origin_;
    NginxServer proxy_;
};

} // namespace benchsupport
