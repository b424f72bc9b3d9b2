// The base of every widget: a plain state object that exists without a window. Setters may
// be called from any thread; the window draws whatever state the widget holds.
#pragma once

#include "toolkit/geometry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace toolkit {

class Button;
class Entry;
class Grid;
class ProgressBar;
class Select;
class Text;
class VStack;

namespace detail {
class Core;
class Painter;

class WidgetVisitor {
public:
    virtual void visit(Text&) = 0;
    virtual void visit(Button&) = 0;
    virtual void visit(Select&) = 0;
    virtual void visit(Entry&) = 0;
    virtual void visit(Grid&) = 0;
    virtual void visit(VStack&) = 0;
    virtual void visit(ProgressBar&) = 0;

protected:
    ~WidgetVisitor() = default;
};
} // namespace detail

// Widgets are made by App's factories and always live in a shared_ptr.
class Widget : public std::enable_shared_from_this<Widget> {
public:
    virtual ~Widget() = default;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    // Where the widget was in the last frame, in device-independent units from the top
    // left of the window's content; empty while it was never drawn.
    Rect bounds() const;

    // Where a named part of the widget was in the last frame (an option of an open
    // drop-down); empty when that part was not drawn.
    Rect partBounds(std::string_view part) const;

    virtual void accept(detail::WidgetVisitor& visitor) = 0;

protected:
    explicit Widget(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // Runs f under the state lock, then wakes the draw loop.
    template <class F> void change(F&& f) {
        {
            std::lock_guard lock(mutex());
            f();
        }
        notifyChanged();
    }

    // Runs f under the state lock and returns what it returns.
    template <class F> auto read(F&& f) const {
        std::lock_guard lock(mutex());
        return f();
    }

    std::mutex& mutex() const;
    void notifyChanged() const;

    std::shared_ptr<detail::Core> core_;

private:
    friend class detail::Painter;
    Rect bounds_;                                    // guarded by the core's lock
    std::map<std::string, Rect, std::less<>> parts_; // guarded by the core's lock
};

} // namespace toolkit
