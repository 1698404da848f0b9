#include "memory/ledger/retrieval.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/shares.h"
#include "memory/ledger/store.h"
#include "memory/ledger/writes.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {
namespace {

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::ranges::find(values, value) != values.end();
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += values[i];
    }
    return out;
}

}  // namespace

Result<void> validate_retrieval_request(const types::MemoryRetrievalRequest& request) {
    for (const auto& id : request.project_ids) TRY(hooks::validate_continuity_id("retrieval.projectId", id));
    for (const auto& id : request.thread_ids) TRY(hooks::validate_continuity_id("retrieval.threadId", id));
    for (const auto& tag : request.tags) {
        if (tag.empty() || tag.size() > 60) return fail("retrieval tags violate continuity v1 limits");
    }
    return {};
}

std::vector<std::string> normalize_query(std::string_view query) {
    std::set<std::string> terms;
    std::size_t pos = 0;
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > start) terms.insert(unicode::to_lower_full(query.substr(start, end - start)));
    };
    while (pos < query.size()) {
        if (const std::size_t space = unicode::white_space_length_at(query, pos); space > 0) {
            flush(pos);
            pos += space;
            start = pos;
        } else {
            ++pos;
        }
    }
    flush(query.size());
    return {terms.begin(), terms.end()};
}

bool record_matches(const types::MemoryRecord& record, const types::MemoryRetrievalRequest& request,
                    const std::vector<std::string>& terms) {
    if (!request.project_ids.empty() && !(record.project_id && contains(request.project_ids, *record.project_id))) {
        return false;
    }
    if (!request.thread_ids.empty() && !(record.thread_id && contains(request.thread_ids, *record.thread_id))) {
        return false;
    }
    if (!request.kinds.empty() && std::ranges::find(request.kinds, record.kind) == request.kinds.end()) return false;
    for (const auto& tag : request.tags) {
        if (!contains(record.tags, tag)) return false;
    }
    const std::string text = unicode::to_lower_full(record.title + "\n" + record.markdown + "\n" + joined(record.tags) +
                                                    "\n" + joined(record.links));
    return std::ranges::all_of(terms, [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

std::uint64_t retrieval_score(const types::MemoryRecord& record, const std::vector<std::string>& terms) {
    const std::string title = unicode::to_lower_full(record.title);
    const std::string markdown = unicode::to_lower_full(record.markdown);
    std::vector<std::string> tags;
    for (const auto& tag : record.tags) tags.push_back(unicode::to_lower_full(tag));
    std::uint64_t score = 0;
    for (const auto& term : terms) {
        if (title.find(term) != std::string::npos) score += 4;
        if (contains(tags, term)) score += 3;
        if (markdown.find(term) != std::string::npos) score += 1;
    }
    return score;
}

Result<types::MemoryRetrievalBundle> MemoryStore::retrieve(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal, const types::MemoryRetrievalRequest& request,
    std::string_view generated_at) {
    TRY(types::parse_strict_utc_timestamp("retrieval.generatedAt", generated_at));
    const auto agent = TRY(require_agent_principal(principal));
    const auto share = TRY(authorized_share(principal));
    TRY(validate_retrieval_request(request));
    const auto terms = normalize_query(request.query);

    struct Ranked {
        std::uint64_t score;
        types::MemoryRecord record;
    };
    std::vector<Ranked> ranked;
    for (auto& record : TRY(list_raw(m_db, false))) {
        using types::MemoryAssertionState;
        if (record.assertion_state == MemoryAssertionState::suppressed) continue;
        if (!request.include_contradicted && record.assertion_state == MemoryAssertionState::contradicted) continue;
        if (!record_matches(record, request, terms) || !share_allows_record(share, record)) continue;
        const std::uint64_t score = retrieval_score(record, terms);
        ranked.push_back({score, record_for_owner_surface(std::move(record))});
    }
    std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.record.updated_at != b.record.updated_at) return a.record.updated_at > b.record.updated_at;
        return a.record.memory_id < b.record.memory_id;
    });
    const std::size_t limit = static_cast<std::size_t>(types::effective_retrieval_limit(request.limit));
    types::MemoryRetrievalBundle bundle{.query = request.query,
                                        .scope = request.scope,
                                        .agent_id = agent.agent_id,
                                        .records = {},
                                        .omitted_memory_ids = {},
                                        .receipt = {},
                                        .generated_at = std::string(generated_at)};
    json::Value returned_ids = json::Value::array();
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        if (i < limit) {
            returned_ids.push_back(ranked[i].record.memory_id);
            bundle.records.push_back(std::move(ranked[i].record));
        } else {
            bundle.omitted_memory_ids.push_back(ranked[i].record.memory_id);
        }
    }
    json::Value kinds = json::Value::array();
    for (const auto kind : request.kinds) kinds.push_back(types::to_text(kind));
    const std::string input_hash = TRY(hash_json(json::Value{{"query", request.query},
                                                             {"scope", types::to_text(request.scope)},
                                                             {"agentId", agent.agent_id},
                                                             {"projectIds", request.project_ids},
                                                             {"threadIds", request.thread_ids},
                                                             {"kinds", kinds},
                                                             {"tags", request.tags}}));
    const std::string output_hash = TRY(hash_json(json::Value{{"memoryIds", returned_ids}}));
    bundle.receipt = TRY(write_receipt(m_db, {.action = std::string(types::receipt_action::retrieve),
                                              .status = std::string(types::receipt_status::completed),
                                              .target_id = agent.agent_id,
                                              .input_hash = input_hash,
                                              .output_hash = output_hash,
                                              .proof = {{"recordCount", bundle.records.size()},
                                                        {"omittedCount", bundle.omitted_memory_ids.size()},
                                                        {"scope", types::to_text(request.scope)}},
                                              .created_at = std::string(generated_at),
                                              .reuse_existing = true}));
    return bundle;
}

}  // namespace talix::memory::ledger
