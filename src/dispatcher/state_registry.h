// StateRegistry: the process-wide objects commands take as managed state,
// found by type. The start-up sequence registers each type once; the registry
// then shares them with every command for the life of the process. Any thread
// may register or look up; lookups take a shared lock only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <shared_mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace talix::dispatcher {

class StateRegistry {
public:
    // Registers `state` under the type T. Refused (false) when a state of type
    // T is already registered, which stays in place, or when `state` is null.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        static_assert(!std::is_const_v<T> && !std::is_volatile_v<T>, "register a state through a non-const pointer");
        return manage_erased(typeid(T), std::move(state));
    }

    // The state registered under exactly the type T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<std::remove_cv_t<T>>(get_erased(typeid(std::remove_cv_t<T>)));
    }

    // Why states may be missing: a start-up that stopped names its cause
    // here, so a command whose state was never registered answers the user
    // with it instead of a programming sentence. The first reason stays.
    void set_missing_reason(std::string sentence);
    std::optional<std::string> missing_reason() const;

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state);
    std::shared_ptr<void> get_erased(std::type_index type) const;

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
    std::optional<std::string> m_missing_reason;
};

}  // namespace talix::dispatcher
