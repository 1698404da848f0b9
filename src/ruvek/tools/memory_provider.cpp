#include "ruvek/tools/memory_provider.h"

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "memory/types/enums.h"
#include "memory/types/retrieval.h"

namespace talix::ruvek::tools {
namespace {

constexpr std::string_view NOT_AN_OBJECT = "memory.read arguments must be a JSON object";
constexpr std::string_view EMPTY_QUERY = "memory.read requires a non-empty query";
constexpr std::string_view QUERY_TOO_LONG = "memory.read query exceeds 600 characters";
constexpr std::string_view WILDCARD_QUERY = "memory.read wildcard or empty-term queries are not allowed";

constexpr std::string_view MEMORY_REFUSED = "Canonical TALIX Node memory denied or failed: ";

// The first `count` characters (Unicode scalar values) of the text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        std::size_t length = 0;
        (void)unicode::decode_at(text, at, length);
        at += length;
    }
    return std::string(text.substr(0, at));
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool has_alphanumeric(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) { found = found || is_alphanumeric(c); });
    return found;
}

bool blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

json::Value record_value(const CanonicalMemoryRecord& record) {
    json::Value out = json::Value::object();
    out["memoryId"] = record.memory_id;
    out["kind"] = record.kind;
    out["title"] = record.title;
    out["excerpt"] = record.excerpt;
    out["tags"] = record.tags;
    out["projectId"] = record.project_id ? json::Value(*record.project_id) : json::Value(nullptr);
    out["revision"] = record.revision;
    out["contentHash"] = record.content_hash;
    out["updatedAt"] = record.updated_at;
    return out;
}

}  // namespace

json::Ordered to_json(const CanonicalMemoryRecord& record) {
    json::Ordered out = json::Ordered::object();
    out["memoryId"] = record.memory_id;
    out["kind"] = record.kind;
    out["title"] = record.title;
    out["excerpt"] = record.excerpt;
    out["tags"] = record.tags;
    out["projectId"] = json::or_null(record.project_id);
    out["revision"] = record.revision;
    out["contentHash"] = record.content_hash;
    out["updatedAt"] = record.updated_at;
    return out;
}

json::Ordered to_json(const CanonicalMemoryReceipt& receipt) {
    json::Ordered out = json::Ordered::object();
    out["receiptId"] = receipt.receipt_id;
    out["action"] = receipt.action;
    out["status"] = receipt.status;
    out["inputHash"] = json::or_null(receipt.input_hash);
    out["outputHash"] = json::or_null(receipt.output_hash);
    out["proof"] = json::Ordered(receipt.proof);
    out["createdAt"] = receipt.created_at;
    return out;
}

json::Ordered to_json(const CanonicalMemoryReadResult& result) {
    json::Ordered out = json::Ordered::object();
    out["query"] = result.query;
    out["scope"] = result.scope;
    out["agentId"] = result.agent_id;
    json::Ordered records = json::Ordered::array();
    for (const auto& record : result.records) records.push_back(to_json(record));
    out["records"] = std::move(records);
    out["omittedMemoryIds"] = result.omitted_memory_ids;
    out["receipt"] = to_json(result.receipt);
    out["generatedAt"] = result.generated_at;
    return out;
}

Result<CanonicalMemoryReadResult> ActiveAccountCanonicalMemoryService::retrieve(
    const CanonicalMemoryReadRequest& request) {
    if (request.scope != "agent" || request.agent_id != "ruvek")
        return fail("Canonical memory request has the wrong principal scope");
    // A service made without a memory state answers as memory does while no
    // account is bound.
    if (!m_memory) return fail(std::string(MEMORY_REFUSED) + std::string(memory::commands::NO_ACTIVE_ACCOUNT));
    const memory::types::MemoryRetrievalRequest retrieval{.query = request.query,
                                                          .scope = memory::types::MemoryScope::agent,
                                                          .project_ids = {},
                                                          .thread_ids = {},
                                                          .kinds = {},
                                                          .tags = {},
                                                          .include_contradicted = false,
                                                          .limit = request.max_results};
    auto bundle = memory::commands::retrieve_under_authority(*m_memory, m_owner, retrieval);
    if (!bundle) return fail(std::string(MEMORY_REFUSED) + bundle.error());
    return canonical_result_from_bundle(*bundle);
}

namespace {

// A service made without a memory state answers every operation as memory
// does while no account is bound.
Result<memory::commands::MemoryCommandState*> bound_memory(
    const std::shared_ptr<memory::commands::MemoryCommandState>& memory) {
    if (!memory) return fail(std::string(memory::commands::NO_ACTIVE_ACCOUNT));
    return memory.get();
}

}  // namespace

Result<memory::node::NodeCaptureResult> ActiveAccountCanonicalMemoryService::capture_user_message(
    std::string_view agent_id, std::string conversation_id, std::optional<std::string> message_id, std::string text) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::capture_node_under_authority(
        *memory, m_owner, agent_id, std::move(conversation_id), std::move(message_id), std::nullopt,
        std::string(memory::commands::RUVEK_USER_MESSAGE_SOURCE), std::move(text), {});
}

Result<memory::node::ContextCardResult> ActiveAccountCanonicalMemoryService::build_context_card(
    const memory::node::ContextCardRequest& request) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::build_context_card_under_authority(*memory, m_owner, request);
}

Result<std::string> ActiveAccountCanonicalMemoryService::enqueue_tier2(const memory::node::Tier2Message& message) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::enqueue_tier2_under_authority(*memory, m_owner, message);
}

Result<std::int64_t> ActiveAccountCanonicalMemoryService::drop_conversation_tier2(std::string_view agent_id,
                                                                                 std::string_view conversation_id) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::drop_conversation_tier2_under_authority(*memory, m_owner, agent_id, conversation_id);
}

Result<std::optional<memory::node::Tier2LeasedBatch>> ActiveAccountCanonicalMemoryService::lease_tier2() {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::lease_tier2_under_authority(*memory, m_owner);
}

Result<std::vector<memory::node::Tier2ParsedCandidate>> ActiveAccountCanonicalMemoryService::finish_tier2(
    const memory::commands::Tier2BatchOutcome& outcome) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::finish_tier2_under_authority(*memory, m_owner, outcome);
}

Result<std::vector<memory::node::NodeCaptureResult>> ActiveAccountCanonicalMemoryService::apply_tier2(
    const memory::node::Tier2LeasedBatch& batch, const std::vector<memory::node::Tier2ParsedCandidate>& candidates) {
    auto* memory = TRY(bound_memory(m_memory));
    return memory::commands::apply_tier2_under_authority(*memory, m_owner, batch, candidates);
}

CanonicalMemoryReadResult canonical_result_from_bundle(const memory::types::MemoryRetrievalBundle& bundle) {
    CanonicalMemoryReadResult out;
    out.query = bundle.query;
    out.scope = "agent";
    out.agent_id = bundle.agent_id;
    out.omitted_memory_ids = bundle.omitted_memory_ids;
    out.generated_at = bundle.generated_at;
    out.receipt = {.receipt_id = bundle.receipt.receipt_id,
                   .action = bundle.receipt.action,
                   .status = bundle.receipt.status,
                   .input_hash = bundle.receipt.input_hash,
                   .output_hash = bundle.receipt.output_hash,
                   .proof = bundle.receipt.proof,
                   .created_at = bundle.receipt.created_at};
    for (const auto& record : bundle.records) {
        const std::string_view kind = memory::types::to_text(record.kind);
        out.records.push_back({.memory_id = record.memory_id,
                               .kind = kind.empty() ? std::string("fact") : std::string(kind),
                               .title = record.title,
                               .excerpt = first_chars(record.markdown, MEMORY_EXCERPT_CHARS),
                               .tags = record.tags,
                               .project_id = record.project_id,
                               .revision = record.revision,
                               .content_hash = record.content_hash,
                               .updated_at = record.updated_at});
    }
    return out;
}

Result<CanonicalMemoryReadRequest> memory_request_from_tool_arguments(const json::Value& arguments) {
    if (!arguments.is_object()) return fail(std::string(NOT_AN_OBJECT));
    const auto query_at = arguments.find("query");
    if (query_at == arguments.end() || !query_at->is_string()) return fail(std::string(EMPTY_QUERY));
    const std::string& raw = query_at->get_ref<const std::string&>();
    const std::string_view query = unicode::trim_whitespace(raw);
    if (query.empty()) return fail(std::string(EMPTY_QUERY));
    if (unicode::scalar_count(query) > MEMORY_QUERY_MAX_CHARS) return fail(std::string(QUERY_TOO_LONG));
    if (query.find_first_of("*%?") != std::string_view::npos || !has_alphanumeric(query))
        return fail(std::string(WILDCARD_QUERY));

    std::uint64_t max_results = MEMORY_DEFAULT_RESULTS;
    const auto limit_at = arguments.find("maxResults");
    if (limit_at != arguments.end()) {
        std::optional<std::uint64_t> n;
        if (limit_at->is_number_unsigned()) n = limit_at->get<std::uint64_t>();
        else if (limit_at->is_number_integer() && limit_at->get<std::int64_t>() >= 0)
            n = static_cast<std::uint64_t>(limit_at->get<std::int64_t>());
        if (n) max_results = *n == 0 ? 1 : (*n > MEMORY_MAX_RESULTS ? MEMORY_MAX_RESULTS : *n);
    }
    return CanonicalMemoryReadRequest{.query = std::string(query), .scope = "agent", .agent_id = "ruvek",
                                      .max_results = max_results};
}

Result<CanonicalMemoryReadRequest> canonical_request_from_input(const CanonicalMemoryReadInput& input) {
    json::Value arguments = json::Value::object();
    arguments["query"] = input.query;
    arguments["maxResults"] = input.max_results ? json::Value(*input.max_results) : json::Value(nullptr);
    return memory_request_from_tool_arguments(arguments);
}

Result<void> validate_canonical_memory_result(const CanonicalMemoryReadRequest& request,
                                              const CanonicalMemoryReadResult& result) {
    if (result.scope != "agent" || result.agent_id != "ruvek")
        return fail("Canonical memory returned the wrong principal scope");
    if (result.query != request.query) return fail("Canonical memory returned a mismatched query");
    if (result.records.size() > request.max_results)
        return fail("Canonical memory exceeded the requested record limit");
    if (result.receipt.action != "memory.retrieve" || result.receipt.status != "completed")
        return fail("Canonical memory did not return a completed retrieval receipt");
    for (const auto& record : result.records) {
        if (blank(record.memory_id) || blank(record.content_hash) ||
            unicode::scalar_count(record.excerpt) > MEMORY_EXCERPT_CHARS)
            return fail("Canonical memory returned an unsafe record projection");
    }
    return {};
}

json::Value provider_memory_projection(const CanonicalMemoryReadResult& result) {
    json::Value out = json::Value::object();
    out["query"] = result.query;
    out["scope"] = result.scope;
    out["agentId"] = result.agent_id;
    json::Value records = json::Value::array();
    for (const auto& record : result.records) records.push_back(record_value(record));
    out["records"] = std::move(records);
    out["generatedAt"] = result.generated_at;
    return out;
}

}  // namespace talix::ruvek::tools
