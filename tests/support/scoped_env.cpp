#include "support/scoped_env.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace talix::test {

void ScopedEnv::remember(const std::string& name) {
    for (const auto& [saved_name, value] : m_saved) {
        if (saved_name == name) return;  // the first saved value is the original
    }
    m_saved.emplace_back(name, env_value(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    m_saved.clear();
}

std::optional<std::string> env_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        std::string_view name = item.substr(0, item.find('='));
        bool changed = false;
        for (const auto& change : changes) {
            if (change.first == name) changed = true;
        }
        if (!changed) out.emplace_back(item);
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& [name, value] = changes[i];
        // A later change of the same variable wins.
        bool overridden = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j) {
            if (changes[j].first == name) overridden = true;
        }
        if (value && !overridden) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace talix::test
