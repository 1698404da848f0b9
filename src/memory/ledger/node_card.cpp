// The context card: facts read, decided, selected, rendered, trimmed and
// traced, on the store's connection without a transaction of its own.
#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"
#include "memory/ledger/fact_data.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/node/card_render.h"
#include "memory/node/embedding.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace {

// The card's candidate rows: live standard records that are not suppressed.
// They are read in table order (by row id, which needs no sort), each page
// once (the records index's order would visit the table's pages at random,
// one read per row once the table outgrows the page cache), and put in card
// order afterwards.
constexpr std::string_view PROFILE_FACT_CANDIDATES =
    "SELECT memory_id, markdown, provenance_json, confidence, project_id, thread_id, updated_at, data_json, rowid"
    " FROM memory_records NOT INDEXED WHERE tombstone = 0 AND field_classification = 'standard'"
    " AND assertion_state <> 'suppressed' ORDER BY rowid";

// Card order, newest first, then by id: the order of the records index,
// read from the index alone.
constexpr std::string_view LIVE_RECORDS_IN_CARD_ORDER =
    "SELECT rowid FROM memory_records WHERE tombstone = 0 ORDER BY updated_at DESC, memory_id ASC";

// Whether a record's data text may name the type "profile_fact": a JSON
// string spells it as it is or with a backslash-u escape, so this only skips
// texts the JSON reading would refuse. Which candidates are profile facts,
// and their members, is then read from the text by read_fact_data.
bool may_name_profile_fact(std::string_view data_text) {
    return data_text.find("profile_fact") != std::string_view::npos ||
           data_text.find("\\u") != std::string_view::npos;
}

// The facts, read with their rows' ids in ascending order, in the order of
// `order`, a list of row ids that holds every fact's row.
std::vector<node::Fact> in_card_order(std::vector<node::Fact> facts, const std::vector<std::int64_t>& rows,
                                      const std::vector<std::int64_t>& order) {
    std::vector<node::Fact> ordered;
    ordered.reserve(facts.size());
    for (const std::int64_t row : order) {
        const auto found = std::ranges::lower_bound(rows, row);
        if (found == rows.end() || *found != row) continue;
        ordered.push_back(std::move(facts[static_cast<std::size_t>(found - rows.begin())]));
    }
    return ordered;
}

// The profile facts of the ledger in card order, each made from the
// columns the card reads: the data's string members always, the provenance
// only when the data leaves the source agent or the provenance to it. Both
// reads run in one savepoint, so they see the same commit.
Result<std::vector<node::Fact>> read_profile_facts(storage::Connection& db,
                                                   const std::optional<std::vector<double>>& query_vector,
                                                   const node::StoredVectors& index) {
    auto snapshot = TRY(storage::Savepoint::begin(db));
    const auto order = TRY(db.query_all(LIVE_RECORDS_IN_CARD_ORDER,
                                        [](const storage::Statement& s) { return s.column_int64(0); }));
    auto statement = TRY(db.prepare(PROFILE_FACT_CANDIDATES));
    // Room for every live record up front, so no fact is moved as the list
    // grows; pages never written cost nothing.
    std::vector<node::Fact> facts;
    std::vector<std::int64_t> rows;
    facts.reserve(order.size());
    rows.reserve(order.size());
    while (true) {
        if (TRY(statement.step()) == storage::Step::Done) break;
        const std::string_view data_text = statement.column_view(7);
        if (!may_name_profile_fact(data_text)) continue;
        std::optional<FactDataRead> read = read_fact_data(data_text);
        if (!read) read = TRY(fact_data_by_sqlite(db, std::string(data_text)));
        if (!read->profile_fact) continue;
        node::FactFields fields{.memory_id = statement.column_text(0),
                                .markdown = statement.column_text(1),
                                .data = std::move(read->data),
                                .origin_agent_id = std::nullopt,
                                .source_kind = {},
                                .confidence = statement.column_double(3),
                                .project_id = statement.column_optional_text(4),
                                .thread_id = statement.column_optional_text(5),
                                .updated_at = statement.column_text(6)};
        if (node::fact_needs_provenance(fields.data)) {
            auto provenance = parse_json<types::MemoryProvenance>(statement.column_text(2));
            if (!provenance) return to_sql_error(provenance.error());
            fields.origin_agent_id = std::move(provenance->origin_agent_id);
            fields.source_kind = std::move(provenance->source_kind);
        }
        facts.push_back(node::fact_from_fields(std::move(fields), query_vector, index));
        rows.push_back(statement.column_int64(8));
    }
    TRY(snapshot.release());
    return in_card_order(std::move(facts), rows, order);
}

std::vector<std::string> ids_of(const std::vector<node::NodeCandidateDecision>& decisions) {
    std::vector<std::string> out;
    out.reserve(decisions.size());
    for (const auto& d : decisions) out.push_back(d.candidate_id);
    return out;
}

struct TraceInputs {
    const node::ContextCardRequest& request;
    const std::optional<node::ResetBoundary>& boundary;
    bool query_vector;
    bool vector_index_loaded;
    const std::vector<node::Fact>& facts;
    const std::vector<node::NodeCandidateDecision>& selected;
    const std::vector<std::reference_wrapper<const node::Fact>>& selected_facts;
    const std::vector<node::NodeCandidateDecision>& rejected;
    const std::string& card;
    std::uint64_t stale_vectors;
};

node::MemoryInjectionTrace build_trace(const TraceInputs& in) {
    const auto& request = in.request;
    node::MemoryInjectionTrace t;
    const std::string query_hash = node::stable_id(request.query);
    t.event_id = "memory-injection:" + node::stable_id(fmt::format("{}:{}:{}", request.conversation_id,
                                                                   request.source_message_id.value_or(""), query_hash));
    t.trace_id = "trace:" + node::stable_id(t.event_id).substr(0, 24);
    t.selector_version = node::SELECTOR_VERSION;
    t.agent_id = request.agent_id;
    t.agent_name = request.agent_name;
    t.runtime_kind = request.runtime_kind;
    t.conversation_id = request.conversation_id;
    t.source_message_id = request.source_message_id;
    t.project_id = request.project_id.value_or("");
    t.current_request_hash = query_hash;
    t.current_request_label = node::sensitive_memory_block(request.query) ? "[sensitive request omitted]"
                                                                          : node::safe_memory_text(request.query, 120);
    t.talix_node_enabled = true;
    t.provider_source = request.provider_source;
    t.local_talix_enabled = true;
    t.honcho_enabled = false;
    t.honcho_status = "disabled";
    t.repository_status = "available";
    t.context_boundary_active = in.boundary.has_value();
    t.reset_epoch_id = in.boundary ? in.boundary->first : "";
    t.selected_fact_ids = ids_of(in.selected);
    for (const auto& d : in.selected) {
        t.selected_fact_keys.push_back(d.key);
        t.selected_reasons.push_back(d.reason);
    }
    for (const node::Fact& f : in.selected_facts) t.selected_source_agents.push_back(f.source_agent);
    std::uint64_t reset_suppressed = 0;
    std::uint64_t suppressed = 0;
    for (const auto& d : in.rejected) {
        // Counted whole; listed up to the cap per reason, in candidate order.
        if (++t.rejected_counts_by_reason[d.rejection_reason] <= node::MAX_TRACE_IDS_PER_REASON) {
            t.rejected_candidate_ids.push_back(d.candidate_id);
            t.rejection_reasons.push_back(d.rejection_reason);
        } else {
            ++t.rejected_ids_omitted_count;
        }
        reset_suppressed += d.rejection_reason == "rejected_reset_suppressed" ? 1 : 0;
        suppressed += d.rejection_reason == "suppressed" ? 1 : 0;
    }
    t.selected_local_facts_count = in.selected.size();
    t.rejected_local_candidates_count = in.rejected.size();
    t.reset_suppressed_candidates_count = reset_suppressed;
    t.vector_search_used = in.query_vector;
    t.embedding_provider = node::LEXICAL_PROVIDER;
    t.embedding_version = node::LEXICAL_VERSION;
    t.true_embedding_available = false;
    t.active_provider_kind = node::LEXICAL_PROVIDER;
    t.fallback_provider_kind = node::LEXICAL_PROVIDER;
    t.embedding_model_label = "TALIX local lexical vector fallback";
    t.embedding_dimension = node::LEXICAL_DIMENSION;
    t.stale_embedding_count = in.stale_vectors;
    t.rebuild_status = "not_queued";
    t.vector_index_status = in.vector_index_loaded ? "available" : "vector_index_empty";
    t.query_text_hash = query_hash;
    for (const node::Fact& f : in.selected_facts) {
        if (f.similarity >= node::VECTOR_THRESHOLD) t.selected_vector_candidate_ids.push_back(f.vector_candidate_id);
    }
    double top = 0.0;
    for (const auto& f : in.facts) {
        if (!std::isnan(f.similarity) && f.similarity > top) top = f.similarity;
    }
    t.top_similarity_score = top;
    t.top_score_by_provider = {{std::string(node::LEXICAL_PROVIDER), top}};
    t.selected_lexical_hits_count = t.selected_vector_candidate_ids.size();
    t.vector_threshold_used = node::VECTOR_THRESHOLD;
    t.vector_fallback_reason = in.vector_index_loaded ? "" : "vector_index_empty";
    t.reset_boundary_vector_filtered_count = reset_suppressed;
    t.suppressed_vector_filtered_count = suppressed;
    t.card_hash = node::stable_id(in.card);
    t.final_card_char_count = unicode::scalar_count(in.card);
    t.provider_compute_used = request.provider_rerank && !request.provider_rerank->selections.empty();
    t.provider_compute_attempted = request.provider_compute_attempted;
    t.provider_compute_status = request.provider_compute_status;
    t.provider_compute_model = request.provider_compute_model;
    t.provider_compute_fallback_reason = request.provider_compute_attempted ? "provider_compute_not_run" : "local_only";
    std::unordered_set<std::string> reranked;
    if (request.provider_rerank) {
        for (const auto& s : request.provider_rerank->selections) {
            t.selected_provider_compute_candidate_ids.push_back(s.candidate_id);
            reranked.insert(s.candidate_id);
        }
    }
    if (request.provider_compute_attempted) {
        for (const auto& f : in.facts) {
            if (reranked.contains(f.memory_id)) continue;
            if (t.rejected_provider_compute_candidate_ids.size() < node::MAX_TRACE_IDS_PER_REASON) {
                t.rejected_provider_compute_candidate_ids.push_back(f.memory_id);
            } else {
                ++t.rejected_provider_compute_ids_omitted_count;
            }
        }
    }
    t.honcho_used = false;
    t.injected_into_native_prompt = true;
    t.injected_into_external_bridge_context = false;
    return t;
}

}  // namespace

Result<node::ContextCardResult> MemoryStore::build_context_card(const node::ContextCardRequest& request) {
    const node::TimePoint turn_time = node::parse_rfc3339(request.occurred_at).value_or(m_node_clock());
    const auto suppressed = TRY(suppressed_profile_fact_keys());
    const auto boundary = TRY(m_db.query_one(
        "SELECT boundary_id, created_at FROM memory_node_context_boundaries WHERE conversation_id = ?1"
        " AND is_active = 1 ORDER BY created_at DESC LIMIT 1",
        [](const storage::Statement& s) -> Result<node::ResetBoundary> {
            return node::ResetBoundary{s.column_text(0), s.column_text(1)};
        },
        request.conversation_id));
    std::optional<std::vector<double>> query_vector;
    if (const auto v = node::lexical_embedding(request.query)) query_vector.emplace(v->begin(), v->end());

    struct VectorRow {
        std::string embedding_id;
        std::string node_id;
        std::string vector_json;
    };
    const auto vector_rows = TRY(m_db.query_all(
        "SELECT embedding_id, source_node_id, vector_json FROM memory_node_embeddings WHERE is_stale = 0"
        " AND embedding_provider = ?1 AND embedding_version = ?2 ORDER BY updated_at DESC LIMIT 1000",
        [](const storage::Statement& s) -> Result<VectorRow> {
            return VectorRow{s.column_text(0), s.column_text(1), s.column_text(2)};
        },
        node::LEXICAL_PROVIDER, node::LEXICAL_VERSION));
    node::StoredVectors index;
    for (const auto& row : vector_rows) {
        // Rows come newest first; the newest row of a node wins.
        index.try_emplace(row.node_id, row.embedding_id,
                          node::parse_lexical_vector(row.vector_json).value_or(std::vector<double>{}));
    }

    const std::vector<node::Fact> facts = TRY(read_profile_facts(m_db, query_vector, index));
    const bool identity = node::is_identity_question(request.query);

    const node::Turn turn = node::prepare_turn(request);
    std::vector<node::NodeCandidateDecision> decisions;
    decisions.reserve(facts.size());
    for (const auto& fact : facts) {
        decisions.push_back(node::decide_fact(request, turn, fact, suppressed, boundary, turn_time));
    }
    auto selected = node::select_fact_decisions(request, facts, decisions, suppressed, identity);

    std::unordered_set<std::string_view> selected_ids;
    for (const auto& d : selected) selected_ids.insert(d.candidate_id);
    std::vector<std::reference_wrapper<const node::Fact>> selected_facts;
    for (const auto& fact : facts) {
        if (selected_ids.contains(fact.memory_id)) selected_facts.emplace_back(fact);
    }
    std::vector<node::NodeCandidateDecision> rejected;
    rejected.reserve(decisions.size() - std::min(decisions.size(), selected.size()));
    for (auto& d : decisions) {
        if (!d.selected) rejected.push_back(std::move(d));
    }

    const std::optional<std::string> boundary_id = boundary ? std::optional(boundary->first) : std::nullopt;
    const std::string rendered = node::render_context_card(request, selected_facts, selected, identity, boundary_id);
    const std::size_t budget = std::clamp<std::size_t>(request.max_chars, 1, node::MAX_CARD_CHARS);
    std::string card = node::truncate_at_memory_boundary(rendered, budget);
    if (card.empty()) {
        return node::ContextCardResult{.card = {},
                                       .reason = "no_relevant_talix_node_context",
                                       .selected = std::move(selected),
                                       .rejected = std::move(rejected),
                                       .trace = std::nullopt};
    }

    const auto stale = TRY(m_db.query_one("SELECT COUNT(*) FROM memory_node_embeddings WHERE is_stale=1",
                                          [](const storage::Statement& s) { return s.column_int64(0); }));
    auto trace = build_trace(TraceInputs{.request = request,
                                         .boundary = boundary,
                                         .query_vector = query_vector.has_value(),
                                         .vector_index_loaded = !index.empty(),
                                         .facts = facts,
                                         .selected = selected,
                                         .selected_facts = selected_facts,
                                         .rejected = rejected,
                                         .card = card,
                                         .stale_vectors = static_cast<std::uint64_t>(stale.value_or(0))});
    const std::string payload = TRY(node::trace_payload_json(trace));
    auto payload_value = json::parse_strict_detailed(payload);
    if (!payload_value) return fail(json::error_sentence(payload_value.error()));
    TRY(append_node_event(node::INJECTION_TRACE_EVENT, request.agent_id, request.conversation_id,
                          request.source_message_id, std::move(*payload_value), "metadata_only", trace.event_id,
                          node::strict_utc_or_now(request.occurred_at, m_node_clock)));
    return node::ContextCardResult{.card = std::move(card),
                                   .reason = "selected_talix_node_context",
                                   .selected = std::move(selected),
                                   .rejected = std::move(rejected),
                                   .trace = std::move(trace)};
}

Result<std::optional<node::MemoryInjectionTrace>> MemoryStore::latest_injection_trace() {
    const auto payload = TRY(m_db.query_one(
        "SELECT payload_json FROM memory_node_events WHERE event_type = 'memory.injection.trace'"
        " ORDER BY sequence DESC LIMIT 1",
        [](const storage::Statement& s) { return s.column_text(0); }));
    if (!payload) return std::optional<node::MemoryInjectionTrace>();
    return std::optional(TRY(node::read_trace_payload(*payload)));
}

}  // namespace talix::memory::ledger
