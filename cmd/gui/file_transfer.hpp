// The callbacks of the two file dialogs: offering the chosen file to the peer,
// and downloading the peer's offered file into the chosen save target.
#pragma once

#include "handler_context.hpp"
#include "toolkit/file_reader.hpp"
#include "toolkit/file_writer.hpp"

#include <filesystem>
#include <vector>

namespace gui {

// Sends "fileMetadata " with the file's size, media type and name, and keeps
// its path for the upload that follows the peer's acceptance.
void offerFile(const std::string& path, const HandlerContext& context);

// Several files, or a folder, as one ZIP made while it is sent: its plan is kept for
// the upload and "fileMetadata " names the archive, its exact size and
// application/zip. A member that cannot be read fails the offer before anything is
// sent, with the path and the reason.
void offerArchive(const std::vector<std::filesystem::path>& chosen, const HandlerContext& context);

// The file-open dialog's answer: offers the chosen file; a cancel does nothing.
void onFileChosen(std::unique_ptr<toolkit::FileReader> chosen, std::error_code error,
                  const HandlerContext& context);

// Sends "FileAccepted " and starts the download of the offered file into the
// target, on a thread of its own so the window stays live. Only when all of it
// arrived is it put in place; a failed or abandoned download leaves the chosen
// place as it was before, with no partial file beside it. An offer larger than the
// room left on the target's volume is refused before it is accepted, as a failed save.
void onSaveTargetChosen(std::unique_ptr<toolkit::FileWriter> target, std::error_code error,
                        const HandlerContext& context);

// The folder the save dialog starts in: where the last download went, else the
// user's Downloads folder (empty: the dialog's own default).
std::filesystem::path saveDialogFolder(const ChannelState& state);

} // namespace gui
