// Who acts on an account's memory: the owner, or an agent bound to the
// owner's canonical agent. Never serialized; the memory command state builds
// both principals and hands them to the ledger. Plain value; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::memory::types {

// The agent every owner principal is bound to.
inline constexpr std::string_view CANONICAL_AGENT_ID = "ruvek";

struct MemoryAuthenticatedPrincipal {
    std::string principal_id;
    std::string device_id;
    std::string runtime_id;
    std::string agent_id;
    bool is_agent = false;

    friend bool operator==(const MemoryAuthenticatedPrincipal&, const MemoryAuthenticatedPrincipal&) = default;
};

}  // namespace talix::memory::types
