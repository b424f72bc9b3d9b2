#include "receive_loop.hpp"

#include "app/archive_source.hpp"
#include "app/console.hpp"
#include "app/offer_source.hpp"
#include "app/protocol.hpp"
#include "app/safe_file_name.hpp"
#include "app/upload.hpp"
#include "key_exchange.hpp"
#include "platform/utf8_path.hpp"
#include "std_log.hpp"
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"
#include "transfer_display.hpp"
#include "units/human_size.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <variant>

namespace gui {

namespace {

// The message with one field left out: the secrets a console must not show.
std::string withoutField(std::string_view message, char separator, std::size_t index) {
    // With separator ' ' and index 2, "a b c d" becomes "a b d": the field goes together with the
    // separator before it.
    const auto fields = app::splitFields(message, separator);
    // Too few fields means there is nothing at that index to hide, so the message is returned
    // whole.
    if (fields.size() <= index)
        return std::string(message);
    std::string shown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i == index)
            continue;
        // Testing i as well as `shown` keeps the separator after an empty first field, when
        // `shown` is still empty.
        if (!shown.empty() || i > 0)
            shown.push_back(separator);
        shown.append(fields[i]);
    }
    return shown;
}

} // namespace

void traceMessage(const app::ReadResult& message) {
    // The PIN of "AskJoin" and the download key of "Metadata " stay off the
    // console: either lets whoever reads it into the channel or the file.
    std::string shown;
    switch (app::recognize(message.payload)) {
    case app::MessageKind::AskJoin:
        shown = withoutField(message.payload, ' ', 2);
        break;
    case app::MessageKind::Metadata:
        shown = withoutField(message.payload, ':', 3);
        break;
    default:
        shown = message.payload;
        break;
    }
    app::consoleLine("\nrecv: " + shown + ", type: " + std::to_string(message.type));
}

namespace {

void showPinDialog(HandlerContext& context) {
    auto& window = *context.widgets.mainWindow;
    auto pinEntry = window.app().newPasswordEntry();
    auto& state = context.state;
    auto& client = context.client;
    // The callback outlives this call, so it captures the long-lived state and client rather than
    // `context`, and holds its own handle on the entry it will read.
    toolkit::showForm(window, "give pin", "OK", "Cancel", {{"pincode", pinEntry}},
                      [&state, &client, pinEntry](bool answer) {
                          onPinSubmitted(answer, state.pinPending, state.channelId, *pinEntry,
                                         client);
                      });
}

// The media type a sealed offer names, if it looks like one; the relay cleans a plain
// offer's, but it cannot read a sealed one.
std::string shownMediaType(std::string_view type) {
    const bool plausible =
        !type.empty() && type.size() <= 127 && type.find('/') != std::string_view::npos &&
        std::all_of(type.begin(), type.end(), [](unsigned char c) {
            return std::isalnum(c) || std::string_view("/+-.!#$&^_").find(static_cast<char>(c)) !=
                                          std::string_view::npos;
        });
    return plausible ? std::string(type) : std::string("application/octet-stream");
}

// A sealed offer: the window shows what the relay would have shown for it plain, and
// the download fetches the sealed name under the relay's key.
void offerOpened(HandlerContext& context, const app::MetadataFields& fields,
                 e2ee::OpenedOffer opened) {
    auto& state = context.state;
    auto& w = context.widgets;
    const std::string name = app::safeFileName(opened.name);
    const std::string display = "Metadata Incoming file " + name + " (" +
                                units::humanSize(opened.size) + ", " +
                                shownMediaType(opened.mediaType) + ")";
    state.incomingFileName.set(name);
    state.incomingFileKey.set(fields.key);
    state.incomingFileMaxSize = opened.size;
    state.incomingFileShownSize = opened.size;
    state.e2e.setIncoming(IncomingSealed{std::move(opened), fields.fileName});
    showChannelRow(context);
    w.statusEntry->setText(display);
    w.primaryButton->setLabel("Download File");
    state.primaryState = PrimaryCanDownload;
}

class WakeDownloadAfter {
public:
    WakeDownloadAfter(Downloads& downloads, bool wanted) : downloads(downloads), wanted(wanted) {}
    WakeDownloadAfter(const WakeDownloadAfter&) = delete;
    WakeDownloadAfter& operator=(const WakeDownloadAfter&) = delete;
    ~WakeDownloadAfter() {
        if (wanted)
            downloads.wake();
    }

private:
    Downloads& downloads;
    bool wanted;
};

// The reader for an upload of the archive: the one the last upload of the same offer
// used, or a new one.
std::shared_ptr<app::ArchiveSource> archiveSource(ChannelState& state,
                                                  const std::shared_ptr<const zip::Plan>& plan) {
    if (!state.lastArchiveSource || state.lastArchiveSource->plan() != plan)
        state.lastArchiveSource = std::make_shared<app::ArchiveSource>(plan);
    return state.lastArchiveSource;
}

// Our offer as a source that can start later: the file as it was offered (the upload
// refuses to go on when it changed), or the archive made afresh from its plan.
std::variant<std::shared_ptr<app::OfferSource>, std::error_code>
resumableSource(ChannelState& state, const std::string& path,
                const std::shared_ptr<const zip::Plan>& archive) {
    if (path.empty() && archive)
        return archiveSource(state, archive);
    const auto stamp = state.localFileStamp.get();
    if (path.empty() || !stamp)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code openError;
    auto file = std::make_shared<app::FileSource>(platform::pathFromUtf8(path), *stamp, openError);
    if (openError)
        return openError;
    return file;
}

// Uploads our current offer: whole after "Accepted", or from the relay's offset after
// "ResumeFrom " (`resumeAt`), with the same console lines and progress either way.
void upload(HandlerContext& context, std::optional<std::uint64_t> resumeAt) {
    auto& state = context.state;
    auto& w = context.widgets;
    const auto channel = state.channelId.get();
    const auto outgoing = state.e2e.outgoing();
    const auto& sealed = outgoing.upload;
    const auto path = state.localFilePath.get();
    const auto archive = state.localArchive.get();
    const auto refuse = [&](const std::string& why) {
        (void)context.client.WriteMessage(app::composeResumeRefused(channel));
        app::consoleLine("Error: resuming the upload failed: ", why);
        w.statusEntry->setText("Sending file failed");
    };
    if (outgoing.sealed && !outgoing.upload) {
        // Sent plain, the file would reach the relay that it was sealed against.
        const std::string why = "the offer was sealed in a channel that has ended";
        if (resumeAt)
            return refuse(why);
        app::consoleLine("Error: sending file failed: ", why);
        w.statusEntry->setText("Sending file failed");
        return;
    }
    app::TransferOptions options;
    options.sha256 = true;
    options.checkpoints = state.offerCheckpoints.get();
    options.progress = [&bar = *w.transferBar](const app::ProgressReport& report) {
        showProgress(bar, "Sending", report);
    };
    std::shared_ptr<app::OfferSource> source;
    if (resumeAt) {
        options.from = *resumeAt;
        const auto opened = resumableSource(state, path, archive);
        if (auto* why = std::get_if<std::error_code>(&opened))
            return refuse(why->message());
        source = std::get<std::shared_ptr<app::OfferSource>>(opened);
    } else if (archive && path.empty()) {
        source = archiveSource(state, archive);
        // Another acceptance of the same offer: the archive again from its first byte.
        if (const auto rewound = source->seek(0)) {
            app::consoleLine("Error: opening file failed: ", rewound.message());
            w.statusEntry->setText("Sending file failed");
            return;
        }
    }
    w.statusEntry->setText("Sending File...");
    auto send = [&](auto& from) {
        return sealed ? context.client.SendTheFile(from, channel, options, *sealed)
                      : context.client.SendTheFile(from, channel, options);
    };
    const auto result = source ? send(*source) : send(path);
    if (result.resumeError)
        return refuse(result.resumeError.message());
    w.statusEntry->setText(result.complete ? "File sent" : "Sending file failed");
    if (result.complete)
        showFinished(*w.transferBar, "Sent", result.sha256, result.bytesSent, result.elapsed);
    else
        showChannelRow(context);
}

} // namespace

void handleMessage(HandlerContext& context, const app::ReadResult& message) {
    traceMessage(message);
    auto& state = context.state;
    auto& w = context.widgets;
    const std::string& text = message.payload;
    const auto kind = app::recognize(text);
    // The channel or its offer changes: once the cells say so, a cut download waiting
    // to ask again must look at once whether it still may.
    const WakeDownloadAfter wake{state.downloads, kind == app::MessageKind::Created ||
                                                      kind == app::MessageKind::Metadata ||
                                                      kind == app::MessageKind::Closed ||
                                                      kind == app::MessageKind::NoChannel};
    switch (kind) {
    case app::MessageKind::Created: {
        state.e2e.reset(); // a new channel starts afresh
        showChannelRow(context, true);
        const std::string id = app::createdChannelId(text);
        state.channelId.set(id);
        w.idEntry->setText(id);
        w.joinButton->setLabel("Close channel");
        state.joinState = JoinInChannel;
        return;
    }
    case app::MessageKind::Metadata: {
        auto fields = app::parseMetadata(text);
        if (!fields)
            return; // no file name or key: nothing to offer
        // A new offer: the last transfer's digest is history.
        w.transferBar->hide();
        if (auto opened = state.e2e.open(fields->fileName))
            return offerOpened(context, *fields, std::move(*opened));
        state.e2e.setIncoming(std::nullopt);
        becomePlain(context); // the peer's offer is one the relay can read
        state.incomingFileName.set(fields->fileName);
        state.incomingFileKey.set(fields->key);
        state.incomingFileMaxSize = fields->announcedSize ? fields->announcedSize->high : 0;
        state.incomingFileShownSize =
            fields->announcedSize ? fields->announcedSize->low / 2 + fields->announcedSize->high / 2
                                  : 0;
        w.statusEntry->setText(fields->display);
        w.primaryButton->setLabel("Download File");
        state.primaryState = PrimaryCanDownload;
        return;
    }
    case app::MessageKind::Accepted:
        upload(context, std::nullopt);
        return;
    case app::MessageKind::Closed:
        state.e2e.reset(); // the channel's keys go with it
        state.channelId.set("");
        state.pinPending = false;
        w.statusEntry->setText("Closed");
        w.idEntry->setText("");
        w.transferBar->hide();
        state.primaryState = PrimaryIdle;
        return;
    case app::MessageKind::AskPin:
        app::consoleLine("Askpin");
        state.pinPending = true;
        showPinDialog(context);
        return;
    case app::MessageKind::AskJoin: {
        auto fields = app::parseAskJoin(text);
        if (!fields)
            return;
        w.statusEntry->setText("Enter Pin for other client: ip= " + fields->peerAddress +
                               ", pin= " + fields->pin);
        return;
    }
    case app::MessageKind::Joined:
        w.statusEntry->setText(text);
        w.joinButton->setLabel("Close channel");
        w.primaryButton->setLabel("Open File");
        state.joinState = JoinInChannel;
        state.primaryState = PrimaryCanSend;
        startKeyAgreement(context);
        return;
    case app::MessageKind::NoChannel:
        state.e2e.reset();
        w.joinButton->setLabel("Join channel");
        w.primaryButton->setLabel("Create channel");
        state.primaryState = PrimaryIdle;
        state.joinState = JoinIdle;
        w.transferBar->hide();
        toolkit::showError(*w.mainWindow, "Invalid channel id");
        state.channelId.set("");
        return;
    case app::MessageKind::Timeout:
        toolkit::showError(*w.mainWindow, "Connection expired");
        state.channelId.set("");
        return;
    case app::MessageKind::TransferFailed:
        // The relay could not deliver what this device sent, perhaps after it
        // finished sending: "File sent" would be untrue. A notice about a
        // channel this device has left changes nothing.
        if (app::transferFailedChannelId(text) != state.channelId.get())
            return;
        w.statusEntry->setText("Sending file failed");
        showChannelRow(context);
        return;
    case app::MessageKind::E2eCommit:
        onPeerCommit(context, app::e2eValue(text));
        return;
    case app::MessageKind::E2eKey:
        onPeerKey(context, app::e2eValue(text));
        return;
    case app::MessageKind::ResumeFrom:
        if (auto offset = app::resumeOffset(text))
            upload(context, *offset);
        return;
    case app::MessageKind::None:
        return;
    }
}

std::variant<ReceiveEnd, app::Failure> receiveOnce(HandlerContext& context) {
    app::ReadResult message = context.client.ReadMessage();
    if (message.error && context.client.closed())
        return ReceiveEnd::Closed; // the window closed: the connection ended on purpose
    if (message.error) {
        logLine("read error:", message.error.message());
        if (auto failure = context.client.InitWebSocket()) {
            if (context.client.closed())
                return ReceiveEnd::Closed; // closed while reconnecting
            return failure;
        }
        // The failed read is handled as if it had arrived: type -1 and no bytes,
        // or the message's type and what came of it. The new connection's relay
        // knows none of the old keys: what was agreed is gone.
        context.state.e2e.reset();
        showChannelRow(context, true);
    }
    handleMessage(context, message);
    return ReceiveEnd::Continue;
}

// The context is taken by value, so the detached thread has its own copy and depends only on the
// three objects it refers to.
void receiveLoop(HandlerContext context) {
    for (;;) {
        auto end = receiveOnce(context);
        // logFatal does not return, so the check below is reached only with a ReceiveEnd.
        if (auto* failure = std::get_if<app::Failure>(&end))
            logFatal("Client could not init websocket:", failure->message());
        if (std::get_if<ReceiveEnd>(&end) && std::get<ReceiveEnd>(end) == ReceiveEnd::Closed)
            return;
    }
}

void onPinSubmitted(bool, std::atomic<bool>& pinPending, TextCell& channelId,
                    toolkit::Entry& pinEntry, app::Client& client) {
    app::consoleLine("Askpin callback");
    // Reading and clearing the flag in one step lets one request send at most one PIN, even if two
    // callbacks ran at once.
    if (!pinPending.exchange(false))
        return;
    (void)client.WriteMessage(app::composePin(channelId.get(), pinEntry.text()));
}

} // namespace gui
