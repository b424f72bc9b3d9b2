// The events of channels: the lines a cluster's script reports become the events
// a single relay logs for the same steps, fields and text alike.
#include "relay/channel_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The event is rendered with a fixed time and that key is then dropped, so two events compare
// equal when their remaining fields do, whenever they were made.
json fieldsOf(const relay::LogEvent& e) {
    auto j = json::parse(e.json("2027-01-01T00:00:00.000+00:00"));
    j.erase("time");
    return j;
}

TEST(ChannelEvents, theScriptsLinesBecomeTheEventsOfASingleRelay) {
    namespace ev = relay::events;
    // In the last pair the script's "(2 of 3)" has to come back as the numbers 2 and 3, since
    // ev::wrongPin is built from integers and fieldsOf compares the parsed JSON.
    const std::pair<std::string, relay::LogEvent> cases[] = {
        {"channel closed channel=a-b-c: closed by 10.0.0.1:5",
         ev::channelClosed("a-b-c", "closed by 10.0.0.1:5")},
        {"channel closed channel=a-b-c: too many wrong PINs",
         ev::channelClosed("a-b-c", "too many wrong PINs")},
        {"channel timed out channel=a-b-c: idle", ev::channelTimedOut("a-b-c")},
        {"join timed out channel=a-b-c: no PIN in time", ev::joinTimedOut("a-b-c")},
        {"join of full channel=a-b-c from 10.0.0.2:6", ev::joinOfFull("a-b-c", "10.0.0.2:6")},
        {"join requested channel=a-b-c by 10.0.0.2:6", ev::joinRequested("a-b-c", "10.0.0.2:6")},
        {"joined channel=a-b-c by 10.0.0.2:6", ev::joined("a-b-c", "10.0.0.2:6")},
        {"wrong PIN for channel=a-b-c from 10.0.0.2:6 (2 of 3)",
         ev::wrongPin("a-b-c", "10.0.0.2:6", 2, 3)},
    };
    // Three checks tie a line to its event: the parsed event prints the line again, the event
    // built by hand prints the same line, and both carry equal fields. A parser that kept the text
    // but lost a field would pass the first two and fail the third.
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        const auto got = ev::scriptEvent(line);
        EXPECT_EQ(got.line(), line) << "the text log reads as the script wrote";
        EXPECT_EQ(expected.line(), line);
        EXPECT_EQ(fieldsOf(got), fieldsOf(expected));
    }

    const auto gone =
        fieldsOf(ev::scriptEvent("node n2 went away; its connections left their channels"));
    EXPECT_EQ(gone["event"], "node_gone");
    EXPECT_EQ(gone["node"], "n2");
    // "two" is no number, so the first line resembles a wrong PIN without parsing as one. Such a
    // line is kept whole as the message of a cluster_script event, not dropped or half filled in.
    for (const std::string odd : {"wrong PIN for channel=x from y (two of 3)", "something new"}) {
        const auto e = ev::scriptEvent(odd);
        EXPECT_EQ(e.line(), odd);
        EXPECT_EQ(fieldsOf(e)["event"], "cluster_script");
        EXPECT_EQ(fieldsOf(e)["message"], odd);
    }
}

} // namespace
