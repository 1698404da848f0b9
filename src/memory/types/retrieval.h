// An agent's read of the owner's memory and the owner's sharing policy:
// the retrieval request and the bundle that answers it, the agent's share,
// and the owner's request to change it. The two requests refuse unknown keys
// and null. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"

namespace talix::memory::types {

struct MemoryRetrievalRequest {
    std::string query;
    MemoryScope scope = MemoryScope::owner;
    std::vector<std::string> project_ids;
    std::vector<std::string> thread_ids;
    std::vector<MemoryKind> kinds;
    std::vector<std::string> tags;
    bool include_contradicted = false;
    std::uint64_t limit = 0;

    friend bool operator==(const MemoryRetrievalRequest&, const MemoryRetrievalRequest&) = default;
};

// Object or an array of 2 to 8 values (query and scope first).
const dispatcher::RecordTable& record_table(const MemoryRetrievalRequest*);

// The most records a retrieval returns: 1 for 0, 100 above 100.
[[nodiscard]] std::uint64_t effective_retrieval_limit(std::uint64_t limit);

struct MemoryRetrievalBundle {
    std::string query;
    MemoryScope scope = MemoryScope::owner;
    std::string agent_id;
    std::vector<MemoryRecord> records;
    std::vector<std::string> omitted_memory_ids;
    MemoryReceipt receipt;
    std::string generated_at;

    friend bool operator==(const MemoryRetrievalBundle&, const MemoryRetrievalBundle&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryRetrievalBundle*);

struct AgentMemoryShare {
    std::string agent_id;
    bool sharing_enabled = false;
    std::vector<std::string> scopes;  // empty when sharing is off
    std::int64_t policy_revision = 0;
    std::string updated_by_principal_id;
    std::string updated_by_device_id;
    std::string updated_at;

    friend bool operator==(const AgentMemoryShare&, const AgentMemoryShare&) = default;
};

const dispatcher::RecordTable& record_table(const AgentMemoryShare*);

struct MemoryPolicyMutationRequest {
    bool sharing_enabled = false;
    std::vector<std::string> scopes;
    std::int64_t expected_revision = 0;

    friend bool operator==(const MemoryPolicyMutationRequest&, const MemoryPolicyMutationRequest&) = default;
};

// Object or an array of exactly 3 values.
const dispatcher::RecordTable& record_table(const MemoryPolicyMutationRequest*);

// The scopes an enabled share stores: trimmed, blanks dropped, unique (label
// "scope", at most 160 bytes each), sorted by bytes, each one of "all",
// "kind:<kind>" (any kind but "asset"), "memory:<v1 id>" or "project:<v1 id>".
// Fails with "enabled memory sharing requires at least one scope", "invalid
// memory policy scope: <scope>" or "continuity policy.scope is not a valid v1
// identifier".
[[nodiscard]] Result<std::vector<std::string>> normalize_policy_scopes(const std::vector<std::string>& scopes);

}  // namespace talix::memory::types
