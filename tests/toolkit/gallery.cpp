// toolkit_gallery: a window with the toolkit's widgets in the main window's five-row
// layout, plus a row of buttons that open each kind of dialog. It prints what its
// handlers see on standard output, one line each; files dropped onto the window as
// "dropped:" and each path after a tab. With --commands it also answers
// requests on standard input, one per line, so a window test can find what to click:
//   bounds NAME        -> "bounds NAME x y w h" (device-independent units)
//   part NAME PART     -> "part NAME PART x y w h" (an option of an open drop-down)
//   dialog PART        -> "dialog PART x y w h" for the topmost dialog, or "dialog PART none"
//   dialogs            -> "dialogs N KIND..." bottom to top
//   close              -> closes the window
// Options: --folder DIR starts the file dialogs in DIR.
#include "platform/utf8_path.hpp"
#include "toolkit/app.hpp"
#include "toolkit/dialogs.hpp"

#include <dlfcn.h>
#include <iostream>
#include <link.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

std::string rectText(toolkit::Rect r) {
    if (r.empty()) {
        return "none";
    }
    std::ostringstream out;
    out << r.x << ' ' << r.y << ' ' << r.width << ' ' << r.height;
    return out.str();
}

const char* kindName(toolkit::DialogKind kind) {
    switch (kind) {
    case toolkit::DialogKind::Error:
        return "Error";
    case toolkit::DialogKind::Information:
        return "Information";
    case toolkit::DialogKind::Form:
        return "Form";
    case toolkit::DialogKind::Confirm:
        return "Confirm";
    case toolkit::DialogKind::FileOpen:
        return "FileOpen";
    case toolkit::DialogKind::FileSave:
        return "FileSave";
    }
    return "?";
}

void answerCommands(toolkit::Window& window,
                    const std::map<std::string, std::shared_ptr<toolkit::Widget>>& widgets) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "bounds" || command == "part") {
            std::string name;
            std::string part;
            in >> name;
            std::getline(in >> std::ws, part);
            auto it = widgets.find(name);
            if (it == widgets.end()) {
                say(command + " " + name + " unknown");
            } else if (command == "bounds") {
                say("bounds " + name + " " + rectText(it->second->bounds()));
            } else {
                say("part " + name + " " + part + " " + rectText(it->second->partBounds(part)));
            }
        } else if (command == "dialog") {
            std::string part;
            std::getline(in >> std::ws, part);
            auto top = window.topDialog();
            say("dialog " + part + " " + (top ? rectText(top->partBounds(part)) : "none"));
        } else if (command == "dialogs") {
            auto open = window.dialogs();
            std::string reply = "dialogs " + std::to_string(open.size());
            for (auto& dialog : open) {
                reply += std::string(" ") + kindName(dialog->kind());
            }
            say(reply);
        } else if (command == "close") {
            window.close();
        }
    }
    window.close();
}

// Mesa unloads its OpenGL driver when the display closes; a leak report made after that
// cannot name the driver, so the suppressions for the driver's own leaks could not match.
// Pinning the loaded drivers keeps them in place until the process ends.
void pinOpenGlDrivers() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("/dri/") != std::string::npos) {
                dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

} // namespace

int main(int argc, char** argv) {
    bool commands = false;
    std::filesystem::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--commands") {
            commands = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        }
    }

    toolkit::App app;
    toolkit::Window& window = app.newWindow("Toolkit gallery");

    auto title = app.newText("Ferrovane");
    title->setColour(toolkit::Colour::white());
    title->setBold(true);
    title->setCentred(true);
    title->setSize(24);

    auto idEntry = app.newMultiLineEntry();
    auto statusEntry = app.newMultiLineEntry();
    statusEntry->setPlaceholder("Disconnected");
    idEntry->setOnChanged([](const std::string& text) { say("idEntry: " + escaped(text)); });
    statusEntry->setOnChanged(
        [](const std::string& text) { say("statusEntry: " + escaped(text)); });

    auto tapped = [](const std::string& label) { return [label] { say("tapped: " + label); }; };
    auto idTypeButton = app.newButton("Select ID type:", tapped("Select ID type:"));
    auto primaryButton = app.newButton("Create channel", tapped("Create channel"));
    auto joinButton = app.newButton("Join channel", tapped("Join channel"));
    for (auto& button : {idTypeButton, primaryButton, joinButton}) {
        button->setImportance(toolkit::Importance::High);
    }
    auto idTypeSelect = app.newSelect(
        {"UUID", "words"}, [](const std::string& value) { say("Selected ID type: " + value); });
    idTypeSelect->setPlaceholder("(Select one)");
    idTypeSelect->setSelected("words");

    auto errorButton = app.newButton("Error", [&window] {
        toolkit::showError(window, "You have to close the channel\n before creating a new one,\n"
                                   " or join the channel on another device");
    });
    auto infoButton = app.newButton("Information", [&window] {
        toolkit::showInformation(window, "File saved", "holiday-photos.tar");
    });
    auto formButton = app.newButton("Form", [&app, &window] {
        auto pin = app.newPasswordEntry();
        toolkit::showForm(
            window, "give pin", "OK", "Cancel", {{"pincode", pin}}, [pin](bool confirmed) {
                say("form: confirmed=" + std::to_string(confirmed) + " pin=" + pin->text());
            });
    });
    auto openButton = app.newButton("Open file", [&window, folder] {
        toolkit::showFileOpen(
            window,
            [](std::unique_ptr<toolkit::FileReader> file, std::error_code ec) {
                if (ec) {
                    say("open failed: " + ec.message());
                } else if (!file) {
                    say("open cancelled");
                } else {
                    say("opened: " + file->path().generic_string() + " " + file->uri());
                }
            },
            folder);
    });
    auto saveButton = app.newButton("Save file", [&window, folder] {
        toolkit::showFileSave(
            window,
            [](std::unique_ptr<toolkit::FileWriter> file, std::error_code ec) {
                if (ec) {
                    say("save failed: " + ec.message());
                } else if (!file) {
                    say("save cancelled");
                } else if (auto failed = file->write("written by the gallery\n");
                           failed || (failed = file->commit())) {
                    say("save failed: " + failed.message());
                } else {
                    say("saved: " + file->path().generic_string());
                }
            },
            folder);
    });

    auto content = app.newVStack({
        title,
        app.newGrid(2, {idTypeButton, idTypeSelect}),
        app.newGrid(2, {primaryButton, joinButton}),
        idEntry,
        statusEntry,
        app.newGrid(5, {errorButton, infoButton, formButton, openButton, saveButton}),
    });
    window.setContent(content);
    window.resize({600, 400});
    window.setOnDrop([](const std::vector<std::filesystem::path>& paths) {
        std::string line = "dropped:";
        for (const auto& path : paths) {
            line += "\t" + platform::genericUtf8(path);
        }
        say(line);
    });
    window.setOnShown([] {
        pinOpenGlDrivers();
        say("shown");
    });

    const std::map<std::string, std::shared_ptr<toolkit::Widget>> named{
        {"title", title},
        {"idTypeButton", idTypeButton},
        {"idTypeSelect", idTypeSelect},
        {"primaryButton", primaryButton},
        {"joinButton", joinButton},
        {"idEntry", idEntry},
        {"statusEntry", statusEntry},
        {"errorButton", errorButton},
        {"infoButton", infoButton},
        {"formButton", formButton},
        {"openButton", openButton},
        {"saveButton", saveButton},
    };
    std::thread reader;
    if (commands) {
        reader = std::thread([&] { answerCommands(window, named); });
    }
    const auto ec = window.showAndRun();
    app.waitIdle();
    say(ec ? "run failed: " + ec.message() : "closed");
    if (reader.joinable()) {
        reader.join(); // ends when standard input does
    }
    return ec ? 1 : 0;
}
