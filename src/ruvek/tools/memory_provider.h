// Ruvek's only way into the account's memory: the canonical memory provider
// interface, its production service bound to one account, and the pure
// functions around a read (arguments to request, result check, the
// projection the provider model sees). Records are plain values; a provider
// accepts concurrent calls from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
struct Tier2BatchOutcome;
}  // namespace talix::memory::commands
namespace talix::memory::types {
struct MemoryRetrievalBundle;
}
namespace talix::memory::node {
struct ContextCardRequest;
struct ContextCardResult;
struct NodeCaptureResult;
struct Tier2Message;
struct Tier2LeasedBatch;
struct Tier2ParsedCandidate;
}  // namespace talix::memory::node

namespace talix::ruvek::tools {

inline constexpr std::size_t MEMORY_QUERY_MAX_CHARS = 600;
inline constexpr std::uint64_t MEMORY_DEFAULT_RESULTS = 4;
inline constexpr std::uint64_t MEMORY_MAX_RESULTS = 8;
inline constexpr std::size_t MEMORY_EXCERPT_CHARS = 4000;

struct CanonicalMemoryReadRequest {
    std::string query;  // trimmed, 1 to 600 characters
    std::string scope = "agent";
    std::string agent_id = "ruvek";
    std::uint64_t max_results = MEMORY_DEFAULT_RESULTS;  // 1 to 8
    friend bool operator==(const CanonicalMemoryReadRequest&, const CanonicalMemoryReadRequest&) = default;
};

// The interface's input to the memory read command.
struct CanonicalMemoryReadInput {
    std::string query;
    std::optional<std::uint64_t> max_results;
};

struct CanonicalMemoryRecord {
    std::string memory_id;
    std::string kind;
    std::string title;
    std::string excerpt;  // at most 4000 characters of the record's markdown
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    std::int64_t revision = 0;
    std::string content_hash;
    std::string updated_at;
    friend bool operator==(const CanonicalMemoryRecord&, const CanonicalMemoryRecord&) = default;
};

struct CanonicalMemoryReceipt {
    std::string receipt_id;
    std::string action;
    std::string status;
    std::optional<std::string> input_hash;
    std::optional<std::string> output_hash;
    json::Value proof;
    std::string created_at;
    friend bool operator==(const CanonicalMemoryReceipt&, const CanonicalMemoryReceipt&) = default;
};

struct CanonicalMemoryReadResult {
    std::string query;
    std::string scope;
    std::string agent_id;
    std::vector<CanonicalMemoryRecord> records;
    std::vector<std::string> omitted_memory_ids;
    CanonicalMemoryReceipt receipt;
    std::string generated_at;
    friend bool operator==(const CanonicalMemoryReadResult&, const CanonicalMemoryReadResult&) = default;
};

// Members in declaration order, absent values as null.
json::Ordered to_json(const CanonicalMemoryRecord& record);
json::Ordered to_json(const CanonicalMemoryReceipt& receipt);
json::Ordered to_json(const CanonicalMemoryReadResult& result);

class CanonicalMemoryProvider {
public:
    virtual ~CanonicalMemoryProvider() = default;
    // A bounded, governed read of the account's memory for the agent.
    [[nodiscard]] virtual Result<CanonicalMemoryReadResult> retrieve(const CanonicalMemoryReadRequest& request) = 0;
    // Tier-1 capture of one user message: at most one profile fact, or a
    // logged skip.
    [[nodiscard]] virtual Result<memory::node::NodeCaptureResult> capture_user_message(
        std::string_view agent_id, std::string conversation_id, std::optional<std::string> message_id,
        std::string text) = 0;
    // The memory context card of a turn, with its injection trace recorded.
    [[nodiscard]] virtual Result<memory::node::ContextCardResult> build_context_card(
        const memory::node::ContextCardRequest& request) = 0;
    // The tier-2 extraction queue: a message queued (its task id), the next
    // batch leased, a batch finished with the model's reply or failure, and
    // a batch's parsed candidates applied.
    [[nodiscard]] virtual Result<std::string> enqueue_tier2(const memory::node::Tier2Message& message) = 0;
    [[nodiscard]] virtual Result<std::optional<memory::node::Tier2LeasedBatch>> lease_tier2() = 0;
    [[nodiscard]] virtual Result<std::vector<memory::node::Tier2ParsedCandidate>> finish_tier2(
        const memory::commands::Tier2BatchOutcome& outcome) = 0;
    [[nodiscard]] virtual Result<std::vector<memory::node::NodeCaptureResult>> apply_tier2(
        const memory::node::Tier2LeasedBatch& batch,
        const std::vector<memory::node::Tier2ParsedCandidate>& candidates) = 0;
};

// The provider of one account over the memory command state: every read is
// checked against the active account there, never cached here.
class ActiveAccountCanonicalMemoryService final : public CanonicalMemoryProvider {
public:
    ActiveAccountCanonicalMemoryService(std::shared_ptr<memory::commands::MemoryCommandState> memory,
                                        std::string owner_account_ref)
        : m_memory(std::move(memory)), m_owner(std::move(owner_account_ref)) {}

    // Refuses a request for another principal without touching memory;
    // otherwise retrieves for the agent under this service's account, which
    // memory refuses once another account (or none) is bound. Memory's
    // refusals come back after "Canonical TALIX Node memory denied or
    // failed: ".
    Result<CanonicalMemoryReadResult> retrieve(const CanonicalMemoryReadRequest& request) override;
    // The rest forward to memory's authority-bound operations with this
    // service's account and return their results and refusals unchanged;
    // capture uses the source kind "ruvek.runtime.user_message".
    Result<memory::node::NodeCaptureResult> capture_user_message(std::string_view agent_id,
                                                                 std::string conversation_id,
                                                                 std::optional<std::string> message_id,
                                                                 std::string text) override;
    Result<memory::node::ContextCardResult> build_context_card(
        const memory::node::ContextCardRequest& request) override;
    Result<std::string> enqueue_tier2(const memory::node::Tier2Message& message) override;
    Result<std::optional<memory::node::Tier2LeasedBatch>> lease_tier2() override;
    Result<std::vector<memory::node::Tier2ParsedCandidate>> finish_tier2(
        const memory::commands::Tier2BatchOutcome& outcome) override;
    Result<std::vector<memory::node::NodeCaptureResult>> apply_tier2(
        const memory::node::Tier2LeasedBatch& batch,
        const std::vector<memory::node::Tier2ParsedCandidate>& candidates) override;

    // Drops what the tier-2 queue holds of a deleted conversation of
    // `agent_id` (the messages' own words); the count dropped.
    Result<std::int64_t> drop_conversation_tier2(std::string_view agent_id, std::string_view conversation_id);

    const std::string& owner_account_ref() const { return m_owner; }

private:
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::string m_owner;
};

// The result of a read from the memory side's bundle: scope "agent", each
// record projected in bundle order with its excerpt cut after 4000
// characters (no marker), the receipt without its target.
CanonicalMemoryReadResult canonical_result_from_bundle(const memory::types::MemoryRetrievalBundle& bundle);

// memory.read arguments to a request; the first failing rule's sentence.
[[nodiscard]] Result<CanonicalMemoryReadRequest> memory_request_from_tool_arguments(const json::Value& arguments);
// The command's input under the same rules and sentences.
[[nodiscard]] Result<CanonicalMemoryReadRequest> canonical_request_from_input(const CanonicalMemoryReadInput& input);
// Nothing when the result answers the request and is safe to show.
[[nodiscard]] Result<void> validate_canonical_memory_result(const CanonicalMemoryReadRequest& request,
                                                            const CanonicalMemoryReadResult& result);
// What the provider model sees: query, scope, agent id, records and time,
// keys in byte order; receipt and omitted ids stay in the local record.
json::Value provider_memory_projection(const CanonicalMemoryReadResult& result);

}  // namespace talix::ruvek::tools
