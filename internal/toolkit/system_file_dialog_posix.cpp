// No system file dialogs here: the toolkit draws its own.
#include "toolkit/system_file_dialog.hpp"

namespace toolkit::detail {

struct SystemFileDialogs::State {};

SystemFileDialogs::SystemFileDialogs() = default;

SystemFileDialogs::~SystemFileDialogs() = default;

void SystemFileDialogs::setOwner(void*) {}

bool SystemFileDialogs::available() const {
    return false;
}

std::uint64_t SystemFileDialogs::start(const SystemFileDialogRequest&, const Done&) {
    return 0;
}

void SystemFileDialogs::dismiss(std::uint64_t) {}

bool SystemFileDialogs::closeAll() {
    return true;
}

} // namespace toolkit::detail
