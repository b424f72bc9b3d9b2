// A fixture for flows that must hold on both kinds of relay: each test runs once
// against a single relay and once against a two-node cluster
// (testsupport::RelayUnderTest), and is skipped only where the cluster's programs
// (redis-server, haproxy) are missing. A test places its members by number
// (relay().endpoint(place)) and downloads through relay().downloadEndpoint().
#pragma once

#include "support/relay_under_test.hpp"

#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace relaytest {

using RelayKind = testsupport::RelayUnderTest::Kind;

class OnEachRelay : public ::testing::TestWithParam<RelayKind> {
protected:
    void SetUp() override {
        if (!testsupport::RelayUnderTest::available(GetParam()))
            GTEST_SKIP() << "redis-server or haproxy is not installed";
    }
    void TearDown() override {
        if (HasFailure() && relay_) {
            auto log = relay_->log();
            std::cerr << "relay log (end):\n"
                      << log.substr(log.size() - std::min<std::size_t>(log.size(), 12000)) << "\n";
        }
    }
    // Starts the relay (or every node) with `args`, and the descriptor limit
    // {soft, hard} when given.
    void start(std::vector<std::string> args,
               std::pair<std::uint64_t, std::uint64_t> openFiles = {0, 0}) {
        relay_ = std::make_unique<testsupport::RelayUnderTest>(
            GetParam(),
            testsupport::RelayUnderTest::Binaries{FERROVANE_RELAY_BINARY, FERROVANE_HAPROXY_CFG},
            std::move(args), openFiles);
    }
    testsupport::RelayUnderTest& relay() const { return *relay_; }
    bool isCluster() const { return GetParam() == RelayKind::cluster; }

private:
    std::unique_ptr<testsupport::RelayUnderTest> relay_;
};

inline std::string relayKindName(const ::testing::TestParamInfo<RelayKind>& info) {
    return testsupport::RelayUnderTest::name(info.param);
}

} // namespace relaytest

// Runs every TEST_P of `suite` on a single relay and on a cluster.
#define ON_EACH_RELAY(suite)                                                                       \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        , suite, ::testing::Values(relaytest::RelayKind::single, relaytest::RelayKind::cluster),   \
        relaytest::relayKindName)
