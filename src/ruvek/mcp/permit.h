// The process-wide admission of MCP operations: at most four run at once and
// a fifth is refused at once, never queued. Any thread may acquire a permit;
// the lock is a leaf (nothing else is taken while it is held).
#pragma once

#include <cstddef>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::ruvek::mcp {

inline constexpr std::size_t MCP_MAX_ACTIVE_CALLS = 4;

// The number of permits held (ACTIVE_MCP_CALLS).
Poisonable<std::size_t>& active_mcp_calls();

class McpPermit {
public:
    // Fails with "MCP concurrency guard is unavailable" when the count's lock
    // is poisoned, and with the limit sentence when four permits are held.
    [[nodiscard]] static Result<McpPermit> acquire();

    McpPermit(McpPermit&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    McpPermit& operator=(McpPermit&&) = delete;
    McpPermit(const McpPermit&) = delete;
    McpPermit& operator=(const McpPermit&) = delete;
    // Gives the slot back; never below zero, and left alone when poisoned.
    ~McpPermit();

private:
    McpPermit() = default;
    bool m_held = true;
};

}  // namespace talix::ruvek::mcp
