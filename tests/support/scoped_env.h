// ScopedEnv: sets or removes environment variables of this process and puts
// every touched variable back as it was when the object dies. The process
// environment is shared by all threads, so use it only while no other thread
// of the test reads or writes the environment (typically fixture set-up and
// tear-down on the test's main thread).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talix::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv(ScopedEnv&& other) noexcept : m_saved(std::move(other.m_saved)) { other.m_saved.clear(); }
    ScopedEnv& operator=(ScopedEnv&&) = delete;
    ~ScopedEnv() { restore(); }

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Puts back every variable touched so far, newest change first.
    void restore();

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Current value of a variable, or nullopt when it is not set.
std::optional<std::string> env_value(const std::string& name);

// This process's environment as "NAME=value" strings with the given changes
// applied: a value replaces or adds the variable, nullopt removes it, and a
// later change of the same name wins over an earlier one. Used to
// build the environment of a child without touching our own.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace talix::test
