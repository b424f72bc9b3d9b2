/*
 * Creates the window and its controls through the application, keeps their handles in `window` and
 * attaches the handlers before laying out the content. Taps on the two action buttons and file
 * drops carry a captured copy of the context, which is three references, so each copy reaches the
 * same client, state and widgets. Nothing is shown here: main calls showAndRun afterwards.
 */
#include "main_window.hpp"

#include "controls.hpp"

namespace gui {

void buildMainWindow(toolkit::App& application, const HandlerContext& context, MainWindow& window) {
    ChannelState& state = context.state;
    // The handles are stored here, but the handlers look them up through context.widgets, so both
    // must be the same object.
    MainWidgets& widgets = window.widgets;
    toolkit::Window& mainWindow = application.newWindow("Ferrovane");
    widgets.mainWindow = &mainWindow;

    window.titleText = application.newText("Ferrovane");
    window.titleText->setColour(toolkit::Colour::white());
    window.titleText->setBold(true);
    window.titleText->setCentred(true);
    window.titleText->setSize(24);

    widgets.idEntry = application.newMultiLineEntry();
    widgets.statusEntry = application.newMultiLineEntry();
    widgets.statusEntry->setPlaceholder("Disconnected");
    widgets.transferBar = application.newProgressBar();

    window.idTypeButton = application.newButton("Select ID type:", [] { onIdTypeButtonTapped(); });
    widgets.primaryButton =
        application.newButton("Create channel", [context] { onPrimaryTapped(context); });
    widgets.joinButton =
        application.newButton("Join channel", [context] { onJoinTapped(context); });
    for (auto* button :
         {window.idTypeButton.get(), widgets.primaryButton.get(), widgets.joinButton.get()})
        button->setImportance(toolkit::Importance::High);

    // The capture refers to the ChannelState itself, not to the local name, so it stays valid
    // after this function returns.
    window.idTypeSelect =
        application.newSelect({"UUID", "words"}, [&state](const std::string& value) {
            onIdTypeChanged(value, state.useShortIds);
        });
    window.idTypeSelect->setPlaceholder("(Select one)");
    // Needs the handler attached above, so that the initial choice reaches useShortIds through
    // onIdTypeChanged too.
    window.idTypeSelect->setSelected("words");

    auto idTypeRow = application.newGrid(2, {window.idTypeButton, window.idTypeSelect});
    auto actionRow = application.newGrid(2, {widgets.primaryButton, widgets.joinButton});
    window.content = application.newVStack({window.titleText, idTypeRow, actionRow, widgets.idEntry,
                                            widgets.statusEntry, widgets.transferBar});

    mainWindow.setOnDrop([context](const std::vector<std::filesystem::path>& paths) {
        onFilesDropped(paths, context);
    });
    mainWindow.setContent(window.content);
    mainWindow.setResizable(true);
    mainWindow.resize({600, 400});
}

} // namespace gui
