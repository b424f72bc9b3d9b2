// Layout containers. Grid: a fixed number of equal-width columns, filled row by row, the
// theme's spacing between cells, each row as high as its tallest cell. VStack: children
// top to bottom at full width and their own minimum height, the theme's spacing between
// them; height left over stays empty below the last child.
#pragma once

#include "toolkit/widget.hpp"

#include <vector>

namespace toolkit {

class Grid : public Widget {
public:
    Grid(std::shared_ptr<detail::Core> core, int columns,
         std::vector<std::shared_ptr<Widget>> children);

    int columns() const { return columns_; }
    std::vector<std::shared_ptr<Widget>> children() const;
    void add(std::shared_ptr<Widget> child);

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    const int columns_;
    std::vector<std::shared_ptr<Widget>> children_;
};

class VStack : public Widget {
public:
    VStack(std::shared_ptr<detail::Core> core, std::vector<std::shared_ptr<Widget>> children);

    std::vector<std::shared_ptr<Widget>> children() const;
    void add(std::shared_ptr<Widget> child);

    void accept(detail::WidgetVisitor& visitor) override { visitor.visit(*this); }

private:
    friend class detail::Painter;
    std::vector<std::shared_ptr<Widget>> children_;
};

} // namespace toolkit
