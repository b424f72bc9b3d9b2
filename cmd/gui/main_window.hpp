// The main window's widgets, texts and five-row layout, with the handlers of
// the controls attached. Shared by main and the headless tests, so both drive
// the same controls.
#pragma once

#include "handler_context.hpp"
#include "toolkit/app.hpp"

namespace gui {

struct MainWindow {
    MainWidgets widgets; // the handles the handlers and receiveLoop use
    std::shared_ptr<toolkit::Text> titleText;
    std::shared_ptr<toolkit::Button> idTypeButton;
    std::shared_ptr<toolkit::Select> idTypeSelect;
    std::shared_ptr<toolkit::VStack> content;
};

// Creates the window titled "Ferrovane" and every control, attaches the
// handlers (which keep the context, whose client, state and widgets (those of
// `window`) must outlive the application), selects "words" (its handler runs at
// once, on this thread) and sets the layout as the window's content, 600 by 400.
void buildMainWindow(toolkit::App& application, const HandlerContext& context, MainWindow& window);

} // namespace gui
