// Sizes as the relay writes them into offers, and the client reading them back as
// the range of byte counts they can stand for.
#include "units/human_size.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

TEST(HumanSize, sizesReadForPeople) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 bytes"},      {1, "1 byte"},          {1023, "1023 bytes"},    {1024, "1.0 KiB"},
        {32769, "32.0 KiB"}, {52428800, "50.0 MiB"}, {1073741824, "1.0 GiB"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(units::humanSize(in), out);
}

TEST(HumanSize, everyWrittenSizeReadsBackAsARangeHoldingIt) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> sizes{0,          1,
                                     2,          1023,
                                     1024,       1075,
                                     1076,       1048575,
                                     1048576,    (1ull << 40) - 1,
                                     1ull << 50, (1ull << 60) + 12345};
    // A byte beside a tie of tenths (8.25 and 8.75 PiB), past a double's 53 bits.
    sizes.insert(sizes.end(), {(33ull << 48) + 1, (35ull << 48) - 1});
    for (int i = 0; i < 2000; ++i)
        sizes.push_back(random() >> (random() % 60));
    for (const auto size : sizes) {
        const auto text = units::humanSize(size);
        const auto range = units::parseHumanSize(text);
        ASSERT_TRUE(range) << text;
        EXPECT_LE(range->low, size) << text;
        EXPECT_GE(range->high, size) << text;
        // One decimal of the unit: the range is a tenth of it wide, no more.
        EXPECT_LE(range->high - range->low, std::max<std::uint64_t>(size / 9, 110)) << text;
    }
}

TEST(HumanSize, textsInAnotherFormAreNotSizes) {
    for (const char* text : {"", "bytes", "12", "12  bytes", "-1 bytes", "1.5 bytes", "1.55 KiB",
                             ".5 KiB", "1. KiB", "1.5 kib", "1.5 EiB", "99999999999999999999 bytes",
                             "1.5KiB", " 1.5 KiB", "99999999999.0 PiB"})
        EXPECT_FALSE(units::parseHumanSize(text)) << text;
    EXPECT_EQ(units::parseHumanSize("29 bytes")->high, 29u);
    EXPECT_EQ(units::parseHumanSize("1 byte")->high, 1u);
}

TEST(HumanSize, ratesReadForPeople) {
    EXPECT_EQ(units::humanRate(0), "0 bytes/s");
    EXPECT_EQ(units::humanRate(-3), "0 bytes/s");
    EXPECT_EQ(units::humanRate(512.4), "512 bytes/s");
    EXPECT_EQ(units::humanRate(85.3 * 1024 * 1024), "85.3 MiB/s");
}

} // namespace
