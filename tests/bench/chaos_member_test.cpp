// The chaos run's clients against a real relay: the relay's word that a
// member's channel or join ended counts whenever it comes, also when it is taken
// in before anyone waits for it, and is never mistaken for a stray message.
#include "app/protocol.hpp"
#include "chaos_journal.hpp"
#include "chaos_member.hpp"
#include "chaos_tally.hpp"
#include "support/dev_certs.hpp"
#include "support/relay_process.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using benchsupport::ChaosMember;

constexpr auto kLimit = 60s;

TEST(ChaosMember, aJoinEndedBeforeItsAnswerIsAwaitedEndsItAndIsNoStray) {
    testsupport::RelayProcess relay(FERROVANE_RELAY_BINARY);
    testsupport::TrustCa trust(relay.caFile());
    benchsupport::ChaosJournal journal;
    benchsupport::ChaosTally tally(journal);
    ChaosMember creator("creator", relay.endpoint(), tally);
    ChaosMember joiner("joiner", relay.endpoint(), tally);

    ASSERT_TRUE(creator.send(app::composeCreateShortId()));
    const auto created = creator.await({"Created "}, kLimit);
    ASSERT_TRUE(created.is("Created ")) << created.message;
    const auto id = app::createdChannelId(created.message);
    joiner.setChannel(id);
    joiner.startJoining();
    ASSERT_TRUE(joiner.send(app::composeJoinId(id)));
    ASSERT_TRUE(joiner.await({"AskPin"}, kLimit).is("AskPin"));
    ASSERT_TRUE(creator.await({"AskJoin "}, kLimit).is("AskJoin "));

    // The creator leaves: the pending joiner is told "NoChannel", which it takes
    // in without waiting for it, as a round does once its creator heard "Closed".
    ASSERT_TRUE(creator.send(app::composeCloseId(id)));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!joiner.channelEnded() && std::chrono::steady_clock::now() < deadline)
        joiner.drain(100ms);
    EXPECT_TRUE(joiner.channelEnded());
    EXPECT_EQ(tally.traffic.strayMessages.load(), 0u);
}

} // namespace
