#include "chaos_round.hpp"

#include "app/protocol.hpp"
#include "chaos_member.hpp"
#include "chaos_tally.hpp"
#include "chaos_transfer.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <optional>
#include <stdexcept>

namespace benchsupport {

namespace {

// Most files are small, so rounds come often; some are up to the largest size.
std::size_t fileSize(std::mt19937_64& random, std::size_t maxBytes) {
    const auto pick = random() % 10;
    if (pick == 0)
        return 0;
    if (pick < 5)
        return random() % (64 * 1024);
    return random() % (maxBytes + 1);
}

// The two members of a round, and who of them still owes the other nothing.
class Round {
public:
    Round(const RoundPlan& plan, ChaosTally& tally, bool counted)
        : plan_(plan), tally_(tally), counted_(counted) {}

    bool run(const std::filesystem::path& file) {
        countIf(counted_, tally_.traffic.rounds);
        if (!connect())
            return false;
        if (!establish())
            return false;
        const auto bytes = testsupport::randomBytes(plan_.fileBytes, plan_.fileSeed);
        testsupport::writeFile(file, bytes);
        ChaosMember& uploader = plan_.creatorUploads ? *creator_ : *joiner_;
        ChaosMember& receiver = plan_.creatorUploads ? *joiner_ : *creator_;
        const auto moved = moveFile(plan_, id_, file, testsupport::sha256Hex(bytes), uploader,
                                    receiver, tally_, counted_);
        endChannel(moved.cut);
        return moved.end == TransferEnd::completed;
    }

private:
    bool connect() {
        try {
            creator_.emplace("creator@" + plan_.creator.label, plan_.creator.endpoint, tally_);
            joiner_.emplace("joiner@" + plan_.joiner.label, plan_.joiner.endpoint, tally_);
            return true;
        } catch (const std::exception&) {
            // A node down or draining: not the relay's fault.
            countIf(counted_, tally_.traffic.connectFailures);
            return false;
        }
    }

    // An answer `m` owes; a fault when it never comes (a lost connection is no
    // fault: the client starts over, and its peer is owed "Closed").
    Heard owed(ChaosMember& m, std::initializer_list<std::string_view> answers,
               const std::string& what) {
        auto heard = m.await(answers, kOwedWait);
        if (heard.what == Heard::What::silent)
            tally_.fault(Fault::leftWaiting, m.name() + " never heard " + what + " (channel " +
                                                 (id_.empty() ? "-" : id_) + ")");
        return heard;
    }

    bool establish() {
        if (!creator_->send(plan_.words ? app::composeCreateShortId() : app::composeCreateId()))
            return false;
        auto heard = owed(*creator_, {"Created ", "Closed"}, "an answer to its create");
        if (!heard.is("Created ")) {
            if (heard.answer())
                countIf(counted_, tally_.traffic.createsRefused);
            return false;
        }
        id_ = app::createdChannelId(heard.message);
        creator_->setChannel(id_);
        joiner_->setChannel(id_);
        // A joiner gone before it joined is owed nothing, nor is its creator.
        joiner_->startJoining();
        if (!joiner_->send(app::composeJoinId(id_)))
            return false;
        heard = owed(*joiner_, {"AskPin", "NoChannel"}, "AskPin or NoChannel after joinID");
        if (!heard.is("AskPin"))
            return joinEnded(heard);
        heard = owed(*creator_, {"AskJoin ", "Closed", "Timeout"},
                     "AskJoin after its joiner heard AskPin");
        const auto ask = heard.is("AskJoin ") ? app::parseAskJoin(heard.message) : std::nullopt;
        if (!ask)
            return creatorEnded(heard);
        if (!joiner_->send(app::composePin(id_, ask->pin)))
            return false;
        heard = owed(*joiner_, {"Joined ", "AskPin", "NoChannel", "Timeout", "Closed"},
                     "an answer to its PIN");
        if (!heard.is("Joined "))
            return joinEnded(heard);
        joined_ = true;
        heard = owed(*creator_, {"Joined ", "Closed", "Timeout"}, "Joined when its joiner did");
        if (!heard.is("Joined "))
            return creatorEnded(heard);
        countIf(counted_, tally_.traffic.channelsJoined);
        return true;
    }

    // The joiner's join ended (or its connection did) before it was in the
    // channel: its creator is owed nothing.
    bool joinEnded(const Heard& heard) {
        if (heard.answer())
            countIf(counted_, tally_.traffic.joinsRefused);
        return false;
    }

    // The creator's channel ended (or its connection did): the joiner, in the
    // channel or asking to join it, is owed its end.
    bool creatorEnded(const Heard& heard) {
        if (heard.what != Heard::What::silent)
            peerLeft(*joiner_, joined_ ? "Closed" : "NoChannel");
        return false;
    }

    // `m`'s peer has left its channel: `m` must hear so, unless it has or is gone.
    bool peerLeft(ChaosMember& m, const char* what) {
        m.drain();
        if (m.channelEnded() || m.gone())
            return false;
        owed(m, {"Closed", "NoChannel", "Timeout"}, std::string(what) + " after its peer left");
        return false;
    }

    // Whoever is left in the channel when a member closed it or left is owed
    // "Closed": after a cut midway, a lost connection, or the round's own end.
    void endChannel(bool cut) {
        creator_->drain();
        joiner_->drain();
        ChaosMember& uploader = plan_.creatorUploads ? *creator_ : *joiner_;
        ChaosMember& receiver = plan_.creatorUploads ? *joiner_ : *creator_;
        if (cut) {
            peerLeft(plan_.cutByUploader ? receiver : uploader, "Closed");
            return;
        }
        const bool creatorHere = !creator_->gone(), joinerHere = !joiner_->gone();
        if (creatorHere && !joinerHere)
            peerLeft(*creator_, "Closed");
        if (joinerHere && !creatorHere)
            peerLeft(*joiner_, "Closed");
        if (!creatorHere || !joinerHere)
            return;
        // The relay ended the channel (a member's node taken for gone, Redis lost
        // it): it ends for both.
        if (creator_->channelEnded() != joiner_->channelEnded()) {
            peerLeft(creator_->channelEnded() ? *joiner_ : *creator_, "Closed");
            return;
        }
        if (creator_->channelEnded())
            return;
        ChaosMember& ender = plan_.endByCreator ? *creator_ : *joiner_;
        ChaosMember& other = plan_.endByCreator ? *joiner_ : *creator_;
        if (plan_.endByClose)
            ender.send(app::composeCloseId(id_));
        else
            ender.disconnect();
        peerLeft(other, "Closed");
    }

    const RoundPlan& plan_;
    ChaosTally& tally_;
    const bool counted_;
    std::optional<ChaosMember> creator_, joiner_;
    std::string id_;
    bool joined_ = false;
};

} // namespace

RoundPlan randomPlan(std::mt19937_64& random, const std::vector<Place>& nodes, const Place& proxy,
                     std::size_t maxFileBytes) {
    RoundPlan p;
    const auto c = random() % nodes.size();
    const auto j = (c + 1 + random() % (nodes.size() - 1)) % nodes.size();
    p.creator = nodes[c];
    p.joiner = nodes[j];
    // Now and then a member comes through HAProxy, as every real client does.
    switch (random() % 6) {
    case 0:
        p.creator = proxy;
        break;
    case 1:
        p.joiner = proxy;
        break;
    default:
        break;
    }
    p.downloadEndpoint = proxy.endpoint;
    p.words = random() % 2 == 0;
    p.creatorUploads = random() % 2 == 0;
    p.fileBytes = fileSize(random, maxFileBytes);
    p.fileSeed = static_cast<unsigned>(random());
    switch (random() % 8) {
    case 0:
        p.cut = RoundPlan::Cut::close;
        break;
    case 1:
        p.cut = RoundPlan::Cut::disconnect;
        break;
    default:
        break;
    }
    p.cutByUploader = random() % 2 == 0;
    p.cutAfter = std::chrono::milliseconds(random() % 300);
    p.endByCreator = random() % 2 == 0;
    p.endByClose = random() % 2 == 0;
    return p;
}

bool runRound(const RoundPlan& plan, const std::filesystem::path& file, ChaosTally& tally,
              bool counted) {
    return Round(plan, tally, counted).run(file);
}

} // namespace benchsupport
