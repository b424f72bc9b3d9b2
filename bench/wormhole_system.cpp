/*
 * Measures one wormhole transfer at a time by running a sender and a receiver as child processes
 * against servers that live as long as the object. The receiver's printed lines start and stop the
 * clock, whereas CPU time comes from the ended children and from the servers' totals before and
 * after. A sample is returned only if the relay was used, both programs succeeded and the size
 * matches.
 */
#include "wormhole_system.hpp"

#include "measured_child.hpp"

#include <stdexcept>
#include <unistd.h>

namespace benchsupport {

namespace {

// Given to both sides, so the receiver need not learn a code from the sender's output.
constexpr const char* kCode = "7-ferrovane-bench";

} // namespace

WormholePath::WormholePath(const WormholeTools& tools, std::filesystem::path file)
    : tools_(tools), file_(std::move(file)),
      received_("/dev/shm/ferrovane-bench-" + std::to_string(getpid()) + ".bin"), servers_(tools) {}

WormholePath::~WormholePath() {
    // With an error code, remove does not throw on a file system error, as a destructor must not.
    std::error_code ec;
    std::filesystem::remove(received_, ec);
}

Sample WormholePath::measure() {
    // A file left by a round that threw must not be mistaken for this round's result.
    std::filesystem::remove(received_);
    // Unbuffered, so that each line reaches us when it is printed.
    const ChildOptions options{{}, {"PYTHONUNBUFFERED=1"}};
    const std::vector<std::string> common{tools_.wormhole, "--relay-url", servers_.mailboxUrl(),
                                          "--transit-helper", servers_.transitHelper()};
    auto args = [&common](std::vector<std::string> more) {
        more.insert(more.begin(), common.begin(), common.end());
        return more;
    };
    // Taken before either client starts, so the servers' share of the key exchange is counted too.
    const double serversBefore = servers_.cpuSeconds();
    MeasuredChild sender(
        args({"send", "--hide-progress", "--no-listen", "--code", kCode, file_.string()}), options);
    MeasuredChild receiver(args({"receive", "--hide-progress", "--no-listen", "--accept-file", "-o",
                                 received_.string(), kCode}),
                           options);
    // From the moment the transit connection stands (after the key exchange) to
    // the file written whole.
    const auto via = receiver.awaitLine("Receiving (");
    const auto start = Clock::now();
    receiver.awaitLine("Received file written");
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    receiver.drain();
    sender.drain();
    const auto received = receiver.wait();
    const auto sent = sender.wait();
    // A direct connection would also deliver the file, but the figure would then describe another
    // path.
    if (via.rfind("->relay:", 0) != 0)
        throw std::runtime_error("wormhole did not go through the transit relay: " + via);
    if (sent.exitCode != 0 || received.exitCode != 0)
        throw std::runtime_error("wormhole failed");
    const auto bytes = std::filesystem::file_size(received_);
    std::filesystem::remove(received_);
    if (bytes != std::filesystem::file_size(file_))
        throw std::runtime_error("wormhole delivered " + std::to_string(bytes) + " bytes");
    return {seconds, bytes, sent.cpuSeconds, servers_.cpuSeconds() - serversBefore,
            received.cpuSeconds};
}

} // namespace benchsupport
