/*
 * Gives the archive's error values a category and texts, so that they travel as std::error_code.
 */
#include "zip/error.hpp"

#include <string>

namespace zip {

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "zip"; }
    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
        case Error::member_grew:
            return "a file grew after it was offered";
        case Error::member_shrank:
            return "a file shrank after it was offered";
        case Error::changed:
            return "a file in the folder changed since it was offered";
        case Error::beyond_end:
            return "the offset is beyond the archive's end";
        }
        // Reached by a number outside the enum, which an error_code can still carry.
        return "zip error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& category() {
    // Categories compare by address, so every code must refer to this one instance.
    static const Category instance;
    return instance;
}

} // namespace zip
