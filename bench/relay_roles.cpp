/*
 * Plays either end of one file transfer through the relay, in step with a benchmark process that
 * passes lines between the two. Each end sends and awaits relay messages in a fixed order, because
 * the channel ID and then the PIN, both learned by the uploader, must reach the downloader before
 * it can join. Failures are thrown, so a return of 0 means that this end's whole exchange went
 * through.
 */
#include "relay_roles.hpp"

#include "app/client.hpp"
#include "app/download.hpp"
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "relay_transfer.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace benchsupport {

namespace {

// Standard output is a pipe, hence fully buffered: each line goes out at once.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Lines without the prefix are dropped for good, so calls must follow the order in which the
// benchmark writes its lines.
std::string hear(const std::string& prefix) {
    for (std::string line; std::getline(std::cin, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    throw std::runtime_error("no \"" + prefix + "\" from the benchmark");
}

std::unique_ptr<app::Client> connect(const std::string& endpoint) {
    auto c = app::NewClient(app::endpointUrl(endpoint));
    // A result that tests true means failure here.
    if (c->InitWebSocket())
        throw std::runtime_error("cannot connect to the relay");
    return c;
}

// Keeps the digest field from being blank when there is none, as in "@received 10 -".
std::string orDash(const std::string& digest) {
    return digest.empty() ? "-" : digest;
}

} // namespace

int runUploader(const std::string& endpoint, const std::filesystem::path& file, bool sha256) {
    auto a = connect(endpoint);
    a->WriteMessage(app::composeCreateShortId());
    const auto id = app::createdChannelId(expectMessage(*a, "Created "));
    say("@created " + id);
    const auto ask = app::parseAskJoin(expectMessage(*a, "AskJoin "));
    if (!ask)
        throw std::runtime_error("AskJoin without a PIN");
    say("@pin " + ask->pin);
    expectMessage(*a, "Joined");
    const auto size = std::filesystem::file_size(file);
    a->WriteMessage(app::composeFileMetadata(id, static_cast<std::int64_t>(size),
                                             "application/octet-stream", "bench.bin"));
    expectMessage(*a, "Accepted");
    app::TransferOptions options;
    options.sha256 = sha256;
    const auto sent = a->SendTheFile(file.string(), id, options);
    if (!sent.complete || sent.bytesSent != size)
        throw std::runtime_error("the upload did not complete");
    say("@sent " + orDash(sent.sha256));
    // The relay closes the channel when a member leaves, and with it a download
    // still being delivered: stay until the downloader has it all, as a window does.
    hear("@done");
    a->Close();
    return 0;
}

int runDownloader(const std::string& endpoint, std::uint64_t size, bool sha256) {
    const auto id = hear("@join ");
    auto b = connect(endpoint);
    b->WriteMessage(app::composeJoinId(id));
    expectMessage(*b, "AskPin");
    // hear blocks until the benchmark has passed on the PIN, which the uploader learns from the
    // AskJoin message.
    b->WriteMessage(app::composePin(id, hear("@pin ")));
    expectMessage(*b, "Joined");
    const auto offer = app::parseMetadata(expectMessage(*b, "Metadata "));
    if (!offer)
        throw std::runtime_error("Metadata without a key");
    // Goes out before the acceptance, so a clock started on this line also covers the acceptance's
    // way to the uploader.
    say("@accepting");
    b->WriteMessage(app::composeFileAccepted(id));
    app::DownloadOptions options;
    options.sha256 = sha256;
    // The sink reports success without storing anything, so no disk write counts towards the
    // transfer.
    const auto received = app::download(
        app::downloadUrl(endpoint, offer->key, offer->fileName),
        [](std::string_view) { return true; }, options);
    if (!received.ok() || received.bytesWritten != size)
        throw std::runtime_error("download failed: " + received.failure.message());
    say("@received " + std::to_string(received.bytesWritten) + " " + orDash(received.sha256));
    b->Close();
    return 0;
}

int runRole(const std::vector<std::string>& args) {
    if (args.size() != 5 || args[0] != "--role")
        throw std::invalid_argument("usage: --role upload|download ENDPOINT FILE|SIZE DIGEST");
    // Any other word than "sha256" turns the digest off, not just "-".
    const bool sha256 = args[4] == "sha256";
    app::tuneHeapForTransfers(); // as the desktop client does
    if (args[1] == "upload")
        return runUploader(args[2], args[3], sha256);
    if (args[1] == "download")
        return runDownloader(args[2], std::stoull(args[3]), sha256);
    throw std::invalid_argument("unknown role " + args[1]);
}

} // namespace benchsupport
