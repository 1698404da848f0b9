// Cognition jobs: small deterministic pieces of memory work that an agent
// queues and a later run carries out. The kind, the request to queue one (a
// request record: unknown keys refused, an array of 2 or 3 values), the job
// as the ledger keeps it, one job's result and a run's report. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"
#include "memory/types/writes.h"

namespace talix::memory::types {

enum class CognitionKind { refresh_freshness, build_retrieval_bundle, project_obsidian };
const dispatcher::EnumTable& enum_table(const CognitionKind*);

// The ledger's kind column; another text fails with "unknown cognition kind
// in database: <text>", naming a short prefix of it.
[[nodiscard]] Result<CognitionKind> cognition_kind_from_column(std::string_view text);

enum class CognitionStatus { queued, completed, failed, quarantined };
const dispatcher::EnumTable& enum_table(const CognitionStatus*);

// The action of a job's terminal receipt: "memory.cognition.<kind>" for a
// completed job, "memory.cognition.terminal" for a failed or quarantined one.
[[nodiscard]] std::string cognition_receipt_action(CognitionKind kind, CognitionStatus status);

struct CognitionJobRequest {
    std::string job_id;
    CognitionKind kind = CognitionKind::refresh_freshness;
    json::Value payload;  // null when absent

    friend bool operator==(const CognitionJobRequest&, const CognitionJobRequest&) = default;
};

const dispatcher::RecordTable& record_table(const CognitionJobRequest*);

struct CognitionJob {
    std::string job_id;
    std::string agent_id;
    CognitionKind kind = CognitionKind::refresh_freshness;
    json::Value payload;
    std::string input_hash;
    CognitionStatus status = CognitionStatus::queued;
    json::Value output;  // null until the job completes
    std::optional<std::string> output_hash;
    std::optional<std::string> receipt_id;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error;

    friend bool operator==(const CognitionJob&, const CognitionJob&) = default;
};

const dispatcher::RecordTable& record_table(const CognitionJob*);

// The object a job's input hash covers: agentId, kind and payload.
[[nodiscard]] json::Value cognition_input_value(std::string_view agent_id, CognitionKind kind,
                                                const json::Value& payload);

// A completed job's output by kind. Stored and hashed as canonical JSON
// (to_plain of these, keys in byte order).
struct CognitionFreshnessOutput {  // refresh_freshness
    std::string evaluated_at;
    std::vector<std::string> stale_memory_ids;  // sorted ascending

    friend bool operator==(const CognitionFreshnessOutput&, const CognitionFreshnessOutput&) = default;
};
const dispatcher::RecordTable& record_table(const CognitionFreshnessOutput*);

struct CognitionBundleOutput {  // build_retrieval_bundle
    std::string agent_id;
    std::vector<std::string> memory_ids;  // in retrieval order, cut to the effective limit
    MemoryScope scope = MemoryScope::agent;

    friend bool operator==(const CognitionBundleOutput&, const CognitionBundleOutput&) = default;
};
const dispatcher::RecordTable& record_table(const CognitionBundleOutput*);

struct CognitionProjection {
    std::string memory_id;
    std::string content_hash;
    std::string event_id;
    std::string markdown;  // the record rendered for an Obsidian vault

    friend bool operator==(const CognitionProjection&, const CognitionProjection&) = default;
};
const dispatcher::RecordTable& record_table(const CognitionProjection*);

struct CognitionProjectionOutput {  // project_obsidian
    std::vector<CognitionProjection> projections;  // sorted by memoryId

    friend bool operator==(const CognitionProjectionOutput&, const CognitionProjectionOutput&) = default;
};
const dispatcher::RecordTable& record_table(const CognitionProjectionOutput*);

struct CognitionJobResult {
    std::string job_id;
    CognitionStatus status = CognitionStatus::queued;
    std::optional<CognitionJob> job;
    std::optional<MemoryReceipt> receipt;
    std::optional<std::string> error;

    friend bool operator==(const CognitionJobResult&, const CognitionJobResult&) = default;
};

const dispatcher::RecordTable& record_table(const CognitionJobResult*);

struct CognitionRunReport {
    std::vector<CognitionJobResult> results;
    std::vector<CognitionJob> completed;
    std::vector<MemoryReceipt> receipts;

    friend bool operator==(const CognitionRunReport&, const CognitionRunReport&) = default;
};

const dispatcher::RecordTable& record_table(const CognitionRunReport*);

// The most jobs one run takes up: 20 when no limit is given, 1 for 0, 100
// above 100.
[[nodiscard]] std::uint64_t effective_cognition_limit(std::optional<std::uint64_t> limit);

}  // namespace talix::memory::types
