// The events of a node's stream, read as the channel script writes them.
#include "relay/cluster/node_event.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using relay::cluster::NodeEvent;
using relay::cluster::parseNodeEvent;

// An event's fields in one line, for comparing whole events in a table.
std::string fields(const std::optional<NodeEvent>& e) {
    if (!e)
        return "none";
    return std::string(e->conn) + "|" + std::to_string(static_cast<int>(e->kind)) + "|" +
           std::string(e->text) + "|" + std::string(e->channelId) + "|" + std::to_string(e->side) +
           "|" + std::string(e->key) + "|" + std::to_string(e->size) + "|" +
           std::string(e->mediaType) + "|" + std::string(e->name) + "|" + std::string(e->acceptor) +
           "|" + std::string(e->address) + "|" + std::string(e->who);
}

TEST(NodeEvent, eachKindReadsItsFieldsAndNothingElse) {
    struct Case {
        const char* payload;
        const char* expected; // fields(), or "none"
    };
    const Case cases[] = {
        // a message keeps its blanks; so does what was refused
        {"ab.1 M AskJoin 192.0.2.7 123456", "ab.1|0|AskJoin 192.0.2.7 123456||0||0|||||"},
        {"ab.1 R FileAccepted for channel=x: done",
         "ab.1|7|FileAccepted for channel=x: done||0||0|||||"},
        {"ab.1 E alpha-beta 0", "ab.1|1||alpha-beta|0||0|||||"},
        {"ab.1 E alpha-beta 1", "ab.1|1||alpha-beta|1||0|||||"},
        {"ab.1 P alpha-beta", "ab.1|2||alpha-beta|0||0|||||"},
        {"ab.1 p alpha-beta", "ab.1|3||alpha-beta|0||0|||||"},
        {"ab.1 L alpha-beta", "ab.1|4||alpha-beta|0||0|||||"},
        // an offer's name is the rest, blanks and all
        {"ab.1 O alpha n1.00ff 720 text/plain my file (1).txt",
         "ab.1|5||alpha|0|n1.00ff|720|text/plain|my file (1).txt|||"},
        {"ab.1 O alpha n1.k 18446744073709551615 a/b x",
         "ab.1|5||alpha|0|n1.k|18446744073709551615|a/b|x|||"},
        {"ab.1 A alpha n2/cd.3 2001:db8::7 [2001:db8::7]:443",
         "ab.1|6||alpha|0||0|||n2/cd.3|2001:db8::7|[2001:db8::7]:443"},
        // what breaks the grammar is no event
        {"", "none"},
        {"ab.1", "none"},
        {"ab.1 M", "none"},
        {"ab.1 M ", "none"},
        {" ab.1 M x", "none"},
        {"ab.1 X alpha", "none"},
        {"ab.1 MM x", "none"},
        {"ab.1 E alpha 2", "none"},
        {"ab.1 E alpha 0 more", "none"},
        {"ab.1 E alpha", "none"},
        {"ab.1 L alpha beta", "none"},
        {"ab.1 L ", "none"},
        {"ab.1 L alpha ", "none"},
        {"ab.1 E alpha 1 ", "none"},
        {"ab.1 O alpha key -1 a/b x", "none"},
        {"ab.1 O alpha key 12x a/b x", "none"},
        {"ab.1 O alpha key 18446744073709551616 a/b x", "none"},
        {"ab.1 O alpha key 12 a/b", "none"},
        {"ab.1 A alpha n2/cd.3 192.0.2.7", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(fields(parseNodeEvent(c.payload)), c.expected);
    }
}

} // namespace
