#include "app/sha256.hpp"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

TEST(Sha256, knownDigestsWhateverThePieces) {
    const std::string abc = "abc";
    app::Sha256 whole;
    whole.update(abc);
    EXPECT_EQ(whole.finishHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Starts over after a digest: the empty input's digest.
    EXPECT_EQ(whole.finishHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const std::string million(1000000, 'a');
    app::Sha256 pieces;
    for (std::size_t at = 0; at < million.size(); at += 32768)
        pieces.update(std::string_view(million).substr(at, 32768));
    EXPECT_EQ(pieces.finishHex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, onItsOwnThreadGivesTheSameDigest) {
    // More than the few MiB that may wait, in pieces of every size.
    std::string bytes(9 << 20, '\0');
    // A repeatable pattern that varies from byte to byte, so lost or swapped pieces would change
    // the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    app::Sha256 inline_;
    inline_.update(bytes);
    app::Sha256Thread threaded;
    // Piece sizes run 1, 4, 13, 40 and so on, staying within 70001; substr shortens the last one.
    for (std::size_t at = 0, piece = 1; at < bytes.size();
         at += piece, piece = piece * 3 % 70001 + 1)
        threaded.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(threaded.finishHex(), inline_.finishHex());

    app::Sha256Thread unused; // ends cleanly without a digest asked for
    unused.update("abc");
}

// Checkpoints come in order with the bytes around them, whatever waits in the queue;
// a digest that goes on from one gives the whole's.
TEST(Sha256, aCheckpointOnItsOwnThreadIsTheStateAtItsPlace) {
    std::string bytes(9 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 11);
    const std::string_view all(bytes);
    app::Sha256 inline_;
    inline_.update(all);
    const std::string whole = inline_.finishHex();
    const std::size_t marks[] = {0, 1, 32768, (1 << 20) + 3, 4 << 20, (9 << 20) - 1};
    std::vector<std::pair<std::size_t, app::Sha256>> taken;
    {
        app::Sha256Thread threaded;
        std::size_t at = 0;
        for (const auto mark : marks) {
            threaded.update(all.substr(at, mark - at));
            at = mark;
            threaded.checkpoint([&taken, mark](const app::Sha256& state) {
                taken.emplace_back(mark, state); // on the worker, one at a time
            });
        }
        threaded.update(all.substr(at));
        EXPECT_EQ(threaded.finishHex(), whole);
    }
    ASSERT_EQ(taken.size(), std::size(marks));
    for (auto& [mark, state] : taken) {
        SCOPED_TRACE(mark);
        app::Sha256 copy = state;
        app::Sha256 prefix;
        prefix.update(all.substr(0, mark));
        EXPECT_EQ(copy.finishHex(), prefix.finishHex());
        app::Sha256Thread rest(state);
        rest.update(all.substr(mark));
        EXPECT_EQ(rest.finishHex(), whole);
    }
}

TEST(Sha256, shortFormKeepsBothEnds) {
    // Eight digits from each end around a three-byte ellipsis.
    EXPECT_EQ(app::shortDigest("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
              "ba7816bf\xE2\x80\xA6"
              "f20015ad");
    EXPECT_EQ(app::shortDigest("abc"), "abc");
}

} // namespace
