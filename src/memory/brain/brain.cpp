#include "memory/brain/brain.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/retrieval.h"
#include "memory/ledger/search_index.h"
#include "memory/node_index/graph.h"

namespace talix::memory::brain {
namespace {

using types::MemoryAssertionState;
using types::MemoryFieldClassification;

enum class Visibility { absent, readable, withheld };

Visibility visibility(const types::MemoryRecord& record) {
    if (record.tombstone || record.assertion_state == MemoryAssertionState::suppressed) return Visibility::absent;
    switch (record.field_classification) {
        case MemoryFieldClassification::standard: return Visibility::readable;
        case MemoryFieldClassification::sensitive: return Visibility::withheld;
        case MemoryFieldClassification::restricted: break;
    }
    return Visibility::absent;
}

bool is_printable(std::string_view text) {
    bool printable = true;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) printable = false;
    });
    return printable;
}

Result<std::string> bounded_printable(std::string_view text, std::size_t max_chars, std::string_view message) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > max_chars || !is_printable(trimmed)) {
        return fail(std::string(message));
    }
    return std::string(trimmed);
}

// The longest prefix of at most `max_bytes` that ends on a character.
std::string cut_bytes(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

const dispatcher::RecordTable& record_table(const BrainRecordView*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = BrainRecordView;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::memory_id>("memoryId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::markdown>("markdown", Presence::required),
        field<&R::tags>("tags", Presence::required),
        field<&R::links>("links", Presence::required),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::thread_id>("threadId", Presence::optional),
        field<&R::confidence>("confidence", Presence::required),
        field<&R::assertion_state>("assertionState", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::content_hash>("contentHash", Presence::required),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::truncated>("truncated", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"BrainRecordView", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const BrainSearchMatch*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = BrainSearchMatch;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::memory_id>("memoryId", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::excerpt>("excerpt", Presence::required),
        field<&R::tags>("tags", Presence::required),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::score>("score", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"BrainSearchMatch", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::string> validate_brain_query(std::string_view query) {
    return bounded_printable(query, 300, "brain search query must be 1-300 printable characters");
}

Result<std::string> validate_brain_memory_id(std::string_view memory_id) {
    return bounded_printable(memory_id, 200, "brain read requires a memory id of 1-200 printable characters");
}

Result<ValidatedBrainContribution> validate_brain_contribute(std::string_view claim, std::string_view provenance,
                                                             const std::optional<std::string>& quote,
                                                             bool sensitive) {
    ValidatedBrainContribution out;
    out.claim = TRY(bounded_printable(claim, 4000, "brain contribute claim must be 1-4000 printable characters"));
    const std::string_view word = unicode::trim_whitespace(provenance);
    if (word != "owner_stated" && word != "agent_inferred") {
        return fail("brain contribute provenance must be owner_stated or agent_inferred");
    }
    out.agent_inferred = word == "agent_inferred";
    const std::string_view trimmed_quote = quote ? unicode::trim_whitespace(*quote) : std::string_view();
    if (!trimmed_quote.empty()) {
        const std::size_t chars = unicode::scalar_count(trimmed_quote);
        if (chars < 8 || chars > 4000 || !is_printable(trimmed_quote)) {
            return fail("brain contribute quote must be 8-4000 printable characters");
        }
    } else if (!out.agent_inferred) {
        return fail("owner_stated contribute requires a quote");
    }
    out.quote = std::string(trimmed_quote);
    out.sensitive = sensitive;
    return out;
}

std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t byte = 0;
    std::size_t chars = 0;
    while (byte < text.size() && chars < max_chars) {
        std::size_t length = 0;
        unicode::decode_at(text, byte, length);
        byte += length;
        ++chars;
    }
    return {std::string(text.substr(0, byte)), byte < text.size()};
}

// A decoder or JSON failure of one column, as the row's conversion failure
// (the ledger's own readers' sentence).
template <class T>
Result<T> ledger_column(Result<T> value) {
    if (!value) return ledger::to_sql_error(value.error());
    return value;
}

bool brain_record_matches(const types::MemoryRecord& record, const std::vector<std::string>& terms) {
    const std::string text = ledger::record_search_text(record.title, record.markdown, record.tags, record.links);
    return std::ranges::all_of(terms, [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

std::string brain_excerpt(std::string_view markdown, const std::vector<std::string>& terms) {
    std::string excerpt;
    std::size_t pos = 0;
    while (pos < markdown.size()) {
        std::size_t end = markdown.find('\n', pos);
        std::string_view line = markdown.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? markdown.size() : end + 1;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string lowered = unicode::to_lower_full(line);
        const bool qualifies =
            std::ranges::any_of(terms, [&](const std::string& term) { return lowered.find(term) != std::string::npos; });
        if (!qualifies) continue;
        if (!excerpt.empty()) excerpt.push_back('\n');
        excerpt.append(unicode::trim_whitespace(line));
        if (unicode::scalar_count(excerpt) >= MAX_EXCERPT_CHARS) break;
    }
    std::string_view chosen = unicode::trim_whitespace(excerpt);
    if (chosen.empty()) chosen = unicode::trim_whitespace(markdown);
    return truncate_chars(chosen, MAX_EXCERPT_CHARS).first;
}

Result<BrainReadOutcome> brain_read(ledger::MemoryStore& store, std::string_view memory_id) {
    BrainReadOutcome outcome;
    outcome.memory_id = TRY(validate_brain_memory_id(memory_id));
    const auto record = TRY(ledger::read_raw(store.connection(), outcome.memory_id));
    if (!record) return outcome;
    switch (visibility(*record)) {
        case Visibility::absent: return outcome;
        case Visibility::withheld: outcome.withheld_sensitive = true; return outcome;
        case Visibility::readable: break;
    }
    auto [markdown, truncated] = truncate_chars(record->markdown, MAX_READ_MARKDOWN_CHARS);
    outcome.record = BrainRecordView{
        .memory_id = record->memory_id,
        .kind = std::string(types::to_text(record->kind)),
        .title = record->title,
        .markdown = std::move(markdown),
        .tags = record->tags,
        .links = record->links,
        .project_id = record->project_id,
        .thread_id = record->thread_id,
        .confidence = record->confidence,
        .assertion_state = std::string(types::to_text(record->assertion_state)),
        .revision = record->revision,
        .content_hash = record->content_hash,
        .created_at = record->created_at,
        .updated_at = record->updated_at,
        .truncated = truncated,
    };
    return outcome;
}

namespace {

// The columns a search reads of each record it considers.
constexpr std::string_view SEARCH_COLUMNS =
    "SELECT memory_id, title, markdown, tags_json, links_json, assertion_state, field_classification, updated_at"
    " FROM memory_records";

// How many queued records a search folds into the index before it reads;
// the rest wait for the next search and are checked directly meanwhile, so a
// long queue (a ledger that has never been searched) costs each search a
// bounded share instead of one search all of it.
constexpr std::size_t FOLD_PER_SEARCH = 20'000;

// A stored list of texts; most records have no links, and the empty list
// needs no parser.
Result<std::vector<std::string>> text_list(const storage::Statement& row, int column) {
    const std::string_view text = row.column_view(column);
    if (text == "[]") return std::vector<std::string>{};
    return ledger_column(ledger::parse_json<std::vector<std::string>>(text));
}

// One match of a page, from its whole record.
BrainSearchMatch page_match(const types::MemoryRecord& record, const std::vector<std::string>& terms,
                            std::int64_t score) {
    return BrainSearchMatch{
        .memory_id = record.memory_id,
        .kind = std::string(types::to_text(record.kind)),
        .title = record.title,
        .excerpt = brain_excerpt(record.markdown, terms),
        .tags = record.tags,
        .project_id = record.project_id,
        .updated_at = record.updated_at,
        .revision = record.revision,
        .score = score,
    };
}

// The matching, ranking and cutting shared by the indexed search and the
// scan; they differ only in which rows they hand to consider.
class SearchRun {
public:
    SearchRun(BrainSearchOutcome& outcome, const std::vector<std::string>& terms, bool count_withheld)
        : m_outcome(outcome), m_terms(terms), m_count_withheld(count_withheld) {}

    Result<void> consider(const storage::Statement& row) {
        types::MemoryRecord record;
        record.assertion_state = TRY(ledger_column(types::assertion_state_from_column(row.column_text(5))));
        record.field_classification =
            TRY(ledger_column(types::field_classification_from_column(row.column_text(6))));
        const Visibility seen = visibility(record);
        if (seen == Visibility::absent) return {};
        if (seen == Visibility::withheld) {
            if (m_count_withheld) ++m_outcome.withheld_sensitive_count;
            return {};
        }
        if (record.assertion_state == MemoryAssertionState::contradicted) return {};
        record.title = row.column_text(1);
        record.markdown = row.column_text(2);
        record.tags = TRY(text_list(row, 3));
        record.links = TRY(text_list(row, 4));
        if (!brain_record_matches(record, m_terms)) return {};
        m_ranked.push_back({row.column_text(0), row.column_text(7),
                            static_cast<std::int64_t>(ledger::retrieval_score(record, m_terms))});
        return {};
    }

    Result<void> consider_all(storage::Statement& rows) {
        while (TRY(rows.step()) == storage::Step::Row) TRY(consider(rows));
        return {};
    }

    // Orders the matches, counts them, and reads the whole record of those
    // within the limit.
    Result<void> finish(storage::Connection& db, std::uint64_t effective) {
        std::ranges::sort(m_ranked, [](const Ranked& a, const Ranked& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
            return a.memory_id < b.memory_id;
        });
        m_outcome.total_standard_matches = m_ranked.size();
        if (m_ranked.size() > effective) m_ranked.resize(effective);
        for (const Ranked& match : m_ranked) {
            const auto record = TRY(ledger::read(db, match.memory_id));
            if (!record) return fail("brain search match " + match.memory_id + " is no longer stored");
            m_outcome.matches.push_back(page_match(*record, m_terms, match.score));
        }
        return {};
    }

private:
    struct Ranked {
        std::string memory_id;
        std::string updated_at;
        std::int64_t score = 0;
    };
    BrainSearchOutcome& m_outcome;
    const std::vector<std::string>& m_terms;
    bool m_count_withheld;
    std::vector<Ranked> m_ranked;
};

struct SearchRequest {
    BrainSearchOutcome outcome;
    std::vector<std::string> terms;
    std::uint64_t effective = 0;
};

Result<SearchRequest> search_request(std::string_view query, std::uint64_t limit) {
    SearchRequest request;
    request.outcome.query = TRY(validate_brain_query(query));
    request.terms = ledger::normalize_query(request.outcome.query);
    if (request.terms.empty()) return fail("brain search query contains no searchable terms");
    request.effective = limit == 0 ? 1 : std::min(limit, MAX_SEARCH_LIMIT);
    return request;
}

// Every record read and tested; the withheld ones counted on the way.
Result<void> scan_into(storage::Connection& db, SearchRequest& request) {
    SearchRun run(request.outcome, request.terms, true);
    auto rows = TRY(db.prepare(std::string(SEARCH_COLUMNS) + " WHERE tombstone = 0"));
    TRY(run.consider_all(rows));
    return run.finish(db, request.effective);
}

// A score level holding more matches than this finds its page by walking
// the indexed records in order instead of reading each match's place: the
// walk meets a page of a level holding one record in k after about k times
// the page's length.
constexpr std::size_t WALK_LEVELS_ABOVE = 512;

// The docs of `level` (all of one score) in the search's order of equal
// scores, at most `wanted`.
Result<std::vector<std::string>> level_page(storage::Connection& db, std::vector<std::int64_t>& level,
                                            std::size_t wanted) {
    std::vector<std::string> out;
    if (level.size() > WALK_LEVELS_ABOVE) {
        std::ranges::sort(level);
        auto walk = TRY(db.prepare(ledger::SEARCH_DOCS_IN_ORDER_SQL));
        while (out.size() < wanted && TRY(walk.step()) == storage::Step::Row) {
            if (std::ranges::binary_search(level, walk.column_int64(0))) out.push_back(walk.column_text(1));
        }
        return out;
    }
    struct Placed {
        std::string memory_id, updated_at;
    };
    std::vector<Placed> placed;
    placed.reserve(level.size());
    for (const std::int64_t doc : level) {
        auto row = TRY(db.query_one_cached(
            ledger::SEARCH_DOC_SQL,
            [](const storage::Statement& r) { return Placed{r.column_text(0), r.column_text(1)}; }, doc));
        if (row) placed.push_back(std::move(*row));
    }
    std::ranges::sort(placed, [](const Placed& a, const Placed& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.memory_id < b.memory_id;
    });
    for (std::size_t i = 0; i < placed.size() && i < wanted; ++i) out.push_back(std::move(placed[i].memory_id));
    return out;
}

// The first page and the count from the index alone, for terms that can all
// be looked up while nothing is queued: one pass over the index gives each
// match's doc and score (and so the count), the page is taken level by level
// from the top score, and only its records are read. Each record of the
// page still gets the scan's test and score; false (nothing answered) when
// one disagrees, and the search then checks every candidate itself.
Result<bool> answer_from_index(storage::Connection& db, SearchRequest& request) {
    TRY(ledger::ensure_search_rank_function(db));
    struct Hit {
        std::int64_t doc = 0;
        std::int64_t score = 0;
    };
    auto hits = TRY(db.query_all_cached(
        ledger::SEARCH_SCORES_SQL,
        [](const storage::Statement& row) { return Hit{row.column_int64(0), row.column_int64(1)}; },
        ledger::search_index_phrases(request.terms)));
    std::map<std::int64_t, std::vector<std::int64_t>, std::greater<>> levels;
    for (const Hit& hit : hits) levels[hit.score].push_back(hit.doc);
    std::vector<BrainSearchMatch> matches;
    for (auto& [score, level] : levels) {
        if (matches.size() >= request.effective) break;
        for (const std::string& memory_id : TRY(level_page(db, level, request.effective - matches.size()))) {
            const auto record = TRY(ledger::read(db, memory_id));
            if (!record || visibility(*record) != Visibility::readable ||
                record->assertion_state == MemoryAssertionState::contradicted ||
                !brain_record_matches(*record, request.terms) ||
                static_cast<std::int64_t>(ledger::retrieval_score(*record, request.terms)) != score)
                return false;
            matches.push_back(page_match(*record, request.terms, score));
        }
    }
    request.outcome.matches = std::move(matches);
    request.outcome.total_standard_matches = hits.size();
    return true;
}

}  // namespace

Result<BrainSearchOutcome> brain_search_scan(ledger::MemoryStore& store, std::string_view query,
                                             std::uint64_t limit) {
    auto request = TRY(search_request(query, limit));
    // The scan and the reads of the matches see one state of the ledger.
    auto reading = TRY(storage::Savepoint::begin(store.connection()));
    TRY(scan_into(store.connection(), request));
    TRY(reading.release());
    return std::move(request.outcome);
}

Result<BrainSearchOutcome> brain_search(ledger::MemoryStore& store, std::string_view query, std::uint64_t limit) {
    auto request = TRY(search_request(query, limit));
    auto& db = store.connection();
    std::vector<std::string> indexed;
    for (const std::string& term : request.terms) {
        if (unicode::scalar_count(term) >= ledger::INDEXED_TERM_MIN_CHARS) indexed.push_back(term);
    }
    // Only terms of three characters or more can be looked up; with none the
    // scan is the only exact answer.
    if (indexed.empty()) {
        auto reading = TRY(storage::Savepoint::begin(db));
        TRY(scan_into(db, request));
        TRY(reading.release());
        return std::move(request.outcome);
    }
    // Keeping the index current is an optimisation, never a condition of the
    // answer: the records still queued are checked directly below, so a fold
    // that cannot run now (another writer holds the database, a read-only
    // file) leaves the result exactly as it would be.
    if (auto pending = ledger::search_index_pending(db); pending && *pending) {
        static_cast<void>(ledger::refresh_search_index(db, FOLD_PER_SEARCH));
    }
    // The counts, the candidates and the reads of the matches see one state
    // of the ledger.
    auto reading = TRY(storage::Savepoint::begin(db));
    const auto withheld = TRY(db.query_one_cached(
        "SELECT COUNT(*) FROM memory_records"
        " WHERE field_classification = 'sensitive' AND tombstone = 0 AND assertion_state <> 'suppressed'",
        [](const storage::Statement& row) { return row.column_int64(0); }));
    request.outcome.withheld_sensitive_count = static_cast<std::uint64_t>(withheld.value_or(0));
    if (indexed.size() == request.terms.size() && !TRY(ledger::search_index_pending(db)) &&
        TRY(answer_from_index(db, request))) {
        TRY(reading.release());
        return std::move(request.outcome);
    }
    // Every candidate gets the scan's own test: the index only narrows which
    // records are read, it never decides a match.
    SearchRun run(request.outcome, request.terms, false);
    auto indexed_rows = TRY(db.prepare(ledger::SEARCH_INDEXED_CANDIDATES_SQL));
    TRY(indexed_rows.bind(1, ledger::search_index_match(indexed)));
    TRY(run.consider_all(indexed_rows));
    auto queued_rows = TRY(db.prepare(ledger::SEARCH_QUEUED_CANDIDATES_SQL));
    TRY(run.consider_all(queued_rows));
    TRY(run.finish(db, request.effective));
    TRY(reading.release());
    return std::move(request.outcome);
}

Result<BrainStatusOutcome> brain_status(ledger::MemoryStore& store) {
    BrainStatusOutcome outcome;
    const auto records = TRY(ledger::list(store.connection(), false));
    for (const auto& record : records) {
        switch (visibility(record)) {
            case Visibility::readable: ++outcome.readable_record_count; break;
            case Visibility::withheld: ++outcome.withheld_sensitive_count; break;
            case Visibility::absent: break;
        }
    }
    outcome.node_counts = TRY(node_index::node_counts(store));
    return outcome;
}

types::MemoryRecord agent_sensitive_contribution_record(std::string_view owner_account_ref,
                                                        std::string_view origin_device_id,
                                                        std::string_view author_agent_id,
                                                        const ValidatedBrainContribution& contribution,
                                                        std::string_view now) {
    const std::string provenance = contribution.agent_inferred ? "agent_inferred" : "owner_stated";
    const bool date_cut = now.size() > 10 && (static_cast<unsigned char>(now[10]) & 0xC0) != 0x80;
    const std::string date(date_cut ? now.substr(0, 10) : now);
    std::string identity;
    identity.append(owner_account_ref).append("\n").append(author_agent_id).append("\n").append(provenance);
    identity.append("\n").append(contribution.claim).append("\n").append(contribution.quote);
    const std::string h32 = crypto::sha256_hex(identity).substr(0, 32);

    std::string markdown = "> Agent contribution (" + provenance + ") from " + std::string(author_agent_id) + " on " +
                           date + ", marked sensitive by the agent and held on this desktop. Not reviewed.\n\n" +
                           contribution.claim;
    if (!contribution.quote.empty()) markdown += "\n\nQuote: " + contribution.quote;

    types::MemoryRecord record;
    record.memory_id = "memory.contribution.agent." + h32;
    record.kind = types::MemoryKind::fact;
    // The ledger bounds a title at 160 bytes; a long agent id must not make
    // the held record unwritable.
    record.title = cut_bytes("Sensitive contribution from " + std::string(author_agent_id) + " (" + date + ")", 160);
    record.markdown = std::move(markdown);
    record.data = json::Value{{"agentWritten", true},
                              {"authorAgentId", author_agent_id},
                              {"markedSensitive", true},
                              {"provenance", provenance},
                              {"type", "agent_contribution"}};
    record.field_classification = MemoryFieldClassification::sensitive;
    record.tags = {"agent_written", "brain_contribute", "marked_sensitive"};
    record.provenance.source_kind = "agent_brain_contribute";
    record.provenance.source_id = std::string(owner_account_ref);
    record.provenance.origin_agent_id = std::string(author_agent_id);
    record.provenance.origin_device_id = std::string(origin_device_id);
    record.provenance.captured_at = std::string(now);
    record.confidence = 0.6;
    record.assertion_state = MemoryAssertionState::active;
    record.revision = 1;
    record.hlc.wall_time = std::string(now);
    record.hlc.counter = 1;
    record.hlc.node_id = std::string(origin_device_id);
    record.origin_device_id = std::string(origin_device_id);
    record.event_id = "event.contribution.agent." + h32;
    record.created_at = std::string(now);
    record.updated_at = std::string(now);
    return record;
}

}  // namespace talix::memory::brain
