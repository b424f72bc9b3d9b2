// A push button: a label, a tap handler and an importance. A tap, by the user or by tap(),
// queues the handler on the event thread; the tapping thread never runs it.
#pragma once

#include "toolkit/widget.hpp"

#include <functional>

namespace toolkit {

enum class Importance {
    Medium, // the theme's plain button fill
    High,   // filled with the theme's primary colour, label in the contrasting colour
};

class Button : public Widget {
public:
    Button(std::shared_ptr<detail::Core> core, std::string label, std::function<void()> onTapped);

    std::string label() const;
    void setLabel(std::string label);

    Importance importance() const;
    void setImportance(Importance importance);

    void setOnTapped(std::function<void()> onTapped);

    // Acts as a click: queues the tap handler on the event thread and returns at once.
    void tap();

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    std::string label_;
    std::function<void()> onTapped_;
    Importance importance_ = Importance::Medium;
};

} // namespace toolkit
