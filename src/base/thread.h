// Named threads: start a std::jthread whose full name is kept for our own
// diagnostics while the kernel gets the 15-byte cut Linux allows. The thread
// object belongs to whoever starts it; any thread may call these helpers.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace talix {

// Longest thread name the Linux kernel keeps (16 bytes with the NUL).
inline constexpr std::size_t KERNEL_THREAD_NAME_MAX = 15;

// The name as the kernel will hold it: cut before the first NUL byte and to at
// most 15 bytes, never in the middle of a UTF-8 sequence.
std::string kernel_thread_name(std::string_view full_name);

// Names the calling thread: keeps the full name (see current_thread_name) and
// sets the kernel's cut name.
void set_current_thread_name(std::string_view full_name);

// Full name given to the calling thread, or "" when it was never named here.
std::string_view current_thread_name();

// Starts a std::jthread named `name` running fn(), or fn(stop_token) when fn
// accepts one. The name is set on the new thread before fn starts.
template <class F>
std::jthread start_named_thread(std::string name, F&& fn) {
    return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
            std::invoke(fn, std::move(stop));
        else
            std::invoke(fn);
    });
}

}  // namespace talix
