// The callbacks of the two file dialogs: offering the chosen file to the peer,
// and downloading the peer's offered file into the chosen save target.
#pragma once

#include "app/client.hpp"
#include "channel_state.hpp"
#include "toolkit/file_reader.hpp"
#include "toolkit/file_writer.hpp"

namespace gui {

// Sends "fileMetadata " with the file's size, media type and name, and keeps
// its path for the upload that follows the peer's acceptance.
void onFileChosen(std::unique_ptr<toolkit::FileReader> chosen, std::error_code error,
                  TextCell& localFilePath, TextCell& channelId, app::Client& client,
                  toolkit::Window& mainWindow);

// Sends "FileAccepted ", downloads the offered file into the target and, only
// when all of it arrived, puts it in place. A failed download leaves the chosen
// place as it was before.
void onSaveTargetChosen(std::unique_ptr<toolkit::FileWriter> target, std::error_code error,
                        app::Client& client, TextCell& channelId, TextCell& incomingFileKey,
                        TextCell& incomingFileName, toolkit::Window& mainWindow,
                        std::atomic<int>& primaryState);

} // namespace gui
