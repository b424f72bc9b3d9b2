/*
 * Changes variables of this process and puts them back in the destructor. set and unset first
 * store the old value in saved_ through remember, and clearProxies works through unset.
 */
#include "support/environment.hpp"

#include <cstdlib>

namespace testsupport {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

} // namespace

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_)
        put(name, value);
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first value counts: with A=1, setting 2 and then 3 still restores 1.
    if (saved_.count(name))
        return;
    const char* old = std::getenv(name.c_str());
    // Copied at once, since a later change may invalidate getenv's pointer. An absent variable is
    // stored as nullopt, so restoring removes it.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    put(name, value);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    put(name, std::nullopt);
}

void ScopedEnv::clearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unset(name);
}

} // namespace testsupport
