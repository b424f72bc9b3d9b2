// One big transfer through HAProxy and the cluster against the same through a
// single relay without Redis, in interleaved rounds: the uploader and the
// downloader are this program started again with a role (relay_roles.hpp).
#pragma once

#include <cstdint>
#include <filesystem>

namespace benchsupport {

struct ThroughputSettings {
    std::filesystem::path self; // this program, for the roles
    std::uint64_t mib = 1024;
    int rounds = 3;
    unsigned haproxyMaxconn = 0;
};

void runThroughput(const ThroughputSettings& settings);

} // namespace benchsupport
