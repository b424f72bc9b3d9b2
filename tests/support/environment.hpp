// Environment variables set, replaced or removed for one test, and restored when
// it ends.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Restores every variable it touched, as it was, when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Removes every proxy variable libcurl reads, so a test starts direct.
    void clearProxies();

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace testsupport
