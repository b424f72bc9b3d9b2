// How many of something (live channels) each address key has made, for a limit
// per address; keys whose count falls to zero are forgotten.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace relay {

class AddressCounts {
public:
    std::size_t of(const std::string& key) const {
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    void add(const std::string& key) { ++counts_[key]; }
    void remove(const std::string& key) {
        auto it = counts_.find(key);
        if (it != counts_.end() && --it->second == 0)
            counts_.erase(it);
    }
    void clear() { counts_.clear(); }

private:
    std::unordered_map<std::string, std::size_t> counts_;
};

} // namespace relay
