/*
 * Gives tests one interface to either a lone relay or a two-node cluster. The constructor fills
 * just one of single_ and cluster_, and the methods that reach a relay choose their path by
 * whether single_ is set. trust_ is made last because the certificate files exist only once the
 * relays run; being declared last, it is also destroyed first, before the folders with those files
 * go.
 */
#include "support/relay_under_test.hpp"

#include <thread>

namespace testsupport {

bool RelayUnderTest::available(Kind kind) {
    return kind == Kind::single || RelayCluster::available();
}

std::string RelayUnderTest::name(Kind kind) {
    return kind == Kind::single ? "Single" : "Cluster";
}

RelayUnderTest::RelayUnderTest(Kind kind, const Binaries& binaries, std::vector<std::string> args,
                               std::pair<std::uint64_t, std::uint64_t> openFiles)
    : kind_(kind) {
    if (kind == Kind::single) {
        single_ = std::make_unique<RelayProcess>(binaries.relay, std::move(args), openFiles);
        trust_ = std::make_unique<TrustCa>(single_->caFile());
    } else {
        // The options are filled by position: nodes, nodeArgs, proxyArgs, openFiles. Reordering
        // the fields of RelayCluster::Options would change what is passed here.
        cluster_ = std::make_unique<RelayCluster>(
            binaries.relay, binaries.haproxyConfigScript,
            RelayCluster::Options{2, std::move(args), {}, openFiles});
        trust_ = std::make_unique<TrustCa>(cluster_->caBundle());
    }
}

// A single relay serves every place. On the cluster, place 3 gives 3 % 2 = 1, which is node "n2".
RelayProcess& RelayUnderTest::process(std::size_t place) const {
    return single_ ? *single_ : cluster_->node(place % cluster_->size());
}

std::string RelayUnderTest::downloadEndpoint() const {
    return single_ ? single_->endpoint() : cluster_->proxy().endpoint();
}

std::string RelayUnderTest::log() const {
    return single_ ? single_->log() : cluster_->logs();
}

bool RelayUnderTest::waitForLog(std::string_view text, std::chrono::milliseconds limit,
                                std::size_t count) const {
    if (single_)
        return single_->waitForLog(text, limit, count);
    // Matches are added up over all logs, so a count of 2 is met by one line from each node. The
    // wait lasts until the limit even if a node has ended.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (countOf(log(), text) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Kind.
void PrintTo(RelayUnderTest::Kind kind, std::ostream* out) {
    *out << (kind == RelayUnderTest::Kind::single ? "single" : "cluster");
}

int RelayUnderTest::stop() {
    if (single_)
        return single_->stop();
    // Every node is stopped even after one fails, and the last nonzero status wins: 0 and -1 give
    // -1. Redis and HAProxy keep running.
    int status = 0;
    for (std::size_t i = 0; i < cluster_->size(); ++i)
        if (const int s = cluster_->node(i).stop(); s != 0)
            status = s;
    return status;
}

} // namespace testsupport
