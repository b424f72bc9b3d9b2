/*
 * Holds the child lists of the two containers. Nulls are dropped both at construction and in
 * add(), so code that walks the children needs no null check. children() returns a copy of the
 * list, which the caller can walk while others add to the container; the widgets themselves are
 * shared.
 */
#include "toolkit/containers.hpp"

#include <algorithm>

namespace toolkit {

namespace {
std::vector<std::shared_ptr<Widget>> withoutNulls(std::vector<std::shared_ptr<Widget>> children) {
    // The remaining children keep their order, which decides their place in the layout.
    std::erase(children, nullptr);
    return children;
}
} // namespace

// A column count below 1 becomes 1, so 0 and -3 both give a single column. It is const from then
// on, which is why columns() needs no read().
Grid::Grid(std::shared_ptr<detail::Core> core, int columns,
           std::vector<std::shared_ptr<Widget>> children)
    : Widget(std::move(core)), columns_(std::max(columns, 1)),
      children_(withoutNulls(std::move(children))) {}

std::vector<std::shared_ptr<Widget>> Grid::children() const {
    return read([&] { return children_; });
}

// A null child is ignored without recording a change; a widget added twice is listed twice.
void Grid::add(std::shared_ptr<Widget> child) {
    if (child) {
        change([&] { children_.push_back(std::move(child)); });
    }
}

VStack::VStack(std::shared_ptr<detail::Core> core, std::vector<std::shared_ptr<Widget>> children)
    : Widget(std::move(core)), children_(withoutNulls(std::move(children))) {}

std::vector<std::shared_ptr<Widget>> VStack::children() const {
    return read([&] { return children_; });
}

void VStack::add(std::shared_ptr<Widget> child) {
    if (child) {
        change([&] { children_.push_back(std::move(child)); });
    }
}

} // namespace toolkit
