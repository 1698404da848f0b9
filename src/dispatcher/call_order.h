// The order in which calls reached the dispatcher. Each call is stamped, as
// it arrives and before it waits in a lane or on the pool, with the next
// number of one process-wide count; its command function reads the stamp
// while it runs. A command that waited in one queue can so tell that a
// command run from another queue was asked after it. Any thread.
#pragma once

#include <cstdint>

namespace talix::dispatcher {

// The stamp of the call whose command function runs on this thread (from 1
// up, a later call higher), or 0 outside a dispatched call.
[[nodiscard]] std::uint64_t asked_order();

namespace detail {

// The next stamp.
[[nodiscard]] std::uint64_t next_asked_order();

// Makes `order` this thread's asked_order() for its lifetime.
class AskedOrderScope {
public:
    explicit AskedOrderScope(std::uint64_t order);
    ~AskedOrderScope();
    AskedOrderScope(const AskedOrderScope&) = delete;
    AskedOrderScope& operator=(const AskedOrderScope&) = delete;

private:
    std::uint64_t m_previous;
};

}  // namespace detail
}  // namespace talix::dispatcher
