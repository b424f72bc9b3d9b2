/*
 * Gives the end-to-end encryption errors their texts as a standard error category, so that they
 * travel as std::error_code beside system and library errors. The texts are worded for the user,
 * from this side's point of view.
 */
#include "e2ee/error.hpp"

#include <string>

namespace e2ee {

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "e2ee"; }
    std::string message(int value) const override {
        // There is no default case, so a compiler can warn when an enumerator lacks a text; a
        // value outside the enum falls through to the general text below.
        switch (static_cast<Error>(value)) {
        case Error::bad_encoding:
            return "the peer's key is not well formed";
        case Error::commitment_mismatch:
            return "the peer's key is not the one it committed to";
        case Error::reflected_key:
            return "the peer's key is our own";
        case Error::weak_key:
            return "the peer's key is unusable";
        case Error::crypto_failure:
            return "the cryptography library failed";
        case Error::sealed_name_invalid:
            return "the offer is not sealed for this channel";
        case Error::altered:
            return "the file was altered on the way: a part of it failed its check";
        case Error::cut_short:
            return "the file was altered on the way: it ended before its last part";
        case Error::too_long:
            return "the file was altered on the way: more bytes came than were sent";
        }
        return "unknown end-to-end encryption error";
    }
};

} // namespace

// Error codes compare their categories by address, so every caller must get this one instance.
const std::error_category& category() {
    static const Category instance;
    return instance;
}

} // namespace e2ee
