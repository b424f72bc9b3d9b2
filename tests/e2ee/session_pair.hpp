// Two ends of one agreed channel, for the tests of what they seal for each other.
#pragma once

#include "e2ee/key_agreement.hpp"

#include <gtest/gtest.h>

namespace e2eetest {

struct SessionPair {
    std::unique_ptr<e2ee::KeyPair> aKeys, bKeys;
    std::unique_ptr<e2ee::Session> a, b;

    SessionPair() {
        std::error_code error;
        aKeys = e2ee::KeyPair::generate(error);
        bKeys = e2ee::KeyPair::generate(error);
        a = aKeys->agree("channel", bKeys->commitmentText(), bKeys->publicKeyText(), error);
        b = bKeys->agree("channel", aKeys->commitmentText(), aKeys->publicKeyText(), error);
        EXPECT_TRUE(a && b);
    }
};

} // namespace e2eetest
