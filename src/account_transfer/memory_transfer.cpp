#include "account_transfer/memory_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>
#include <unordered_set>

#include "account_transfer/files.h"
#include "account_transfer/journal.h"
#include "account_transfer/tables.h"
#include "account_transfer/transform.h"
#include "base/failpoint.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/projection/projection.h"
#include "memory/wiki/store.h"

namespace talix::account_transfer::migrate {

namespace {

using memory::types::MemoryFieldClassification;
using memory::types::MemoryRecord;

constexpr std::string_view SOURCE_KEY_BLOCKER = "A sealed memory row cannot be opened with the source key: ";
constexpr std::string_view DESTINATION_KEY_BLOCKER = "Sealed memory cannot be re-sealed: the destination key is not present: ";
constexpr std::size_t BLOCKER_LIMIT = 5;

bool has_ref(const MemoryRecord& record, std::string_view marker) {
    for (const auto& ref : record.provenance.evidence_refs)
        if (ref == marker) return true;
    return false;
}

std::string utc_now_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// The copy as the store's write normalizes it, with its content hash.
Result<MemoryRecord> normalized_copy(const MemoryRecord& copy, std::string_view failure_prefix) {
    auto normalized = memory::ledger::normalize_record(copy, true);
    if (!normalized) return fail(std::string(failure_prefix) + normalized.error());
    normalized->content_hash = TRY(memory::ledger::record_hash(*normalized));
    return std::move(*normalized);
}

enum class Found { Absent, Present, Revive, Other };

Found classify(const std::optional<MemoryRecord>& existing, std::string_view expected, std::string_view marker) {
    if (!existing) return Found::Absent;
    if (existing->content_hash == expected) return Found::Present;
    if (has_ref(*existing, marker)) return existing->tombstone ? Found::Revive : Found::Present;
    return Found::Other;
}

struct Reports {
    TableReport records{"memory-ledger", "memory_records", "memory"};
    TableReport sealed{"memory-ledger", "memory_sealed_fields", "memory"};
    TableReport edges{"memory-ledger", "memory_node_edges", "graph"};
    TableReport wiki{"memory-ledger", "wiki_projection", "memory"};
};

Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> destination_cipher(const Ctx& ctx, RunState& state) {
    if (state.destination_cipher) return state.destination_cipher;
    auto loaded = ctx.ciphers->cipher(ctx.destination);
    if (!loaded) return fail(std::string(DESTINATION_KEY_BLOCKER) + loaded.error());
    state.destination_cipher = *loaded;
    return state.destination_cipher;
}

}  // namespace

memory::types::MemoryAuthenticatedPrincipal owner_principal(std::string_view account_ref) {
    return {std::string(account_ref), std::string(TRANSFER_DEVICE_ID), std::string(TRANSFER_RUNTIME_ID),
            std::string(CANONICAL_AGENT_ID), false};
}

std::string transfer_evidence_marker(std::string_view account_ref, std::string_view memory_id) {
    return "xfer:" + sha256_hex(fmt::format("{}|{}", account_ref, memory_id)).substr(0, 24);
}

std::string transfer_event_id(std::string_view transfer_id, std::string_view source, std::string_view event_id) {
    return "xfer:" + sha256_hex(fmt::format("{}|{}|event|{}", transfer_id, source, event_id)).substr(0, 40);
}

Result<std::vector<memory::node::NodeEdge>> read_edges(memory::ledger::MemoryStore& store, std::uint64_t limit) {
    auto stmt = TRY(store.connection().prepare(
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at, schema_version"
        " FROM memory_node_edges ORDER BY updated_at DESC, edge_id LIMIT ?1"));
    TRY(stmt.bind(1, static_cast<std::int64_t>(limit)));
    std::vector<memory::node::NodeEdge> out;
    while (TRY(stmt.step()) == storage::Step::Row) {
        memory::node::NodeEdge edge;
        edge.edge_id = stmt.column_text(0);
        edge.edge_type = stmt.column_text(1);
        edge.from_node_id = stmt.column_text(2);
        edge.to_node_id = stmt.column_text(3);
        auto payload = json::parse_strict(stmt.column_view(4));
        edge.payload = payload ? std::move(*payload) : json::Value::object();
        edge.created_at = stmt.column_text(5);
        edge.updated_at = stmt.column_text(6);
        edge.schema_version = stmt.column_int64(7);
        out.push_back(std::move(edge));
    }
    return out;
}

Result<void> remap_cross_references(memory::ledger::MemoryStore& destination,
                                    const std::map<std::string, std::string>& ids, const Journal* journal,
                                    std::size_t page_size) {
    const auto mapped = [&](const std::string& id) -> std::optional<std::string> {
        const auto found = ids.find(id);
        if (found == ids.end() || found->second == id) return std::nullopt;
        return found->second;
    };
    // One transaction per page of ids; the page's revision lines are made
    // durable before its COMMIT, so a rewrite never commits unjournaled.
    auto next = ids.begin();
    while (next != ids.end()) {
        TRY(destination.with_immediate_transaction([&](storage::Connection&) -> Result<void> {
            std::vector<json::Value> lines;
            for (std::size_t taken = 0; next != ids.end() && taken < page_size; ++next, ++taken) {
                const std::string& new_id = next->second;
                // The raw record: an owner-surface placeholder must never be written back.
                auto found = TRY(memory::ledger::read_raw(destination.connection(), new_id));
                if (!found) continue;
                MemoryRecord record = std::move(*found);
                bool changed = false;
                if (record.correction_of)
                    if (auto replacement = mapped(*record.correction_of))
                        record.correction_of = *replacement, changed = true;
                for (auto& link : record.links)
                    if (auto replacement = mapped(link)) link = *replacement, changed = true;
                if (!changed || record.field_classification == MemoryFieldClassification::sensitive) continue;
                const std::int64_t before = record.revision;
                record.revision = before + 1;
                record.event_id += "-xref";
                record.content_hash.clear();
                const auto outcome = TRY(destination.write(std::move(record), before));
                if (journal && outcome.applied)
                    lines.push_back(Journal::memory_revision(new_id, outcome.record.revision));
            }
            if (journal) TRY(journal->append_all(std::move(lines)));
            return {};
        }));
    }
    return {};
}

Result<std::vector<TableReport>> migrate_memory_ledger(const Ctx& ctx, RunState& state, Mode mode,
                                                       const Journal* journal) {
    const auto source_path = ledger_database(ctx.workspace, ctx.source);
    const auto destination_path = ledger_database(ctx.workspace, ctx.destination);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source_path, ec) || !std::filesystem::is_regular_file(destination_path, ec))
        return std::vector<TableReport>{};

    auto source = TRY(memory::ledger::MemoryStore::open(source_path.string()));
    auto destination = TRY(memory::ledger::MemoryStore::open(destination_path.string()));
    // A page of writes is one transaction of many record writes (a sealed
    // one in a savepoint of its own): their statement journals stay in memory, and the
    // page's pages in the cache until its COMMIT, rather than going to
    // temporary files and spilling into the log part-way. This connection is
    // the transfer's own and closes with it.
    if (mode == Mode::Apply) TRY(destination.connection().exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32768"));
    const auto principal = owner_principal(ctx.source);
    const auto listed = TRY(memory::ledger::list_raw(source.connection(), false));
    const auto is_projection = [](const MemoryRecord& r) { return r.provenance.source_kind == "default_wiki"; };

    // Keys up front: a missing key is a blocker, never an error here.
    bool any_sensitive = false;
    for (const auto& record : listed)
        if (!is_projection(record) && record.field_classification == MemoryFieldClassification::sensitive)
            any_sensitive = true;
    TRY(memory::wiki::ensure_schema(source.connection()));
    const auto source_wiki = TRY(memory::wiki::load_snapshot(source.connection(), ctx.source));
    bool keys_needed = !source_wiki.items.empty();
    if (!keys_needed) {
        const auto destination_wiki = TRY(memory::wiki::read_default_wiki(destination, ctx.destination));
        keys_needed = any_sensitive || !destination_wiki.items.empty();
    }
    if (keys_needed) {
        if (!state.source_cipher) {
            auto loaded = ctx.ciphers->cipher(ctx.source);
            if (loaded)
                state.source_cipher = *loaded;
            else
                state.blockers.push_back(std::string(SOURCE_KEY_BLOCKER) + loaded.error());
        }
        if (!state.destination_cipher) {
            auto loaded = ctx.ciphers->cipher(ctx.destination);
            if (loaded)
                state.destination_cipher = *loaded;
            else
                state.blockers.push_back(std::string(DESTINATION_KEY_BLOCKER) + loaded.error());
        }
    }

    const std::size_t page_size = ctx.page_size == 0 ? 1 : static_cast<std::size_t>(ctx.page_size);
    Reports reports;
    std::map<std::string, std::string> ids;
    std::vector<std::string> expected_hashes;
    std::vector<std::string> present_hashes;
    const std::string transfer_id = ctx.transfer_id.value_or("preview");
    const auto limited_blocker = [&](const std::string& error) {
        if (state.blockers.size() < BLOCKER_LIMIT) state.blockers.push_back(std::string(SOURCE_KEY_BLOCKER) + error);
    };

    // One source record's turn; in Apply its journal lines go to `lines`.
    const auto move_record = [&](const MemoryRecord& record, std::vector<json::Value>& lines,
                                 bool& wrote) -> Result<void> {
        ++reports.records.source_rows;
        const bool s = record.field_classification == MemoryFieldClassification::sensitive;
        struct CountSealed {
            bool s;
            TableReport& report;
            ~CountSealed() {
                if (s) ++report.source_rows;
            }
        } count_sealed{s, reports.sealed};

        MemoryRecord copy = record;
        if (s) {
            if (!state.source_cipher) {
                auto loaded = ctx.ciphers->cipher(ctx.source);
                if (!loaded) {
                    limited_blocker(loaded.error());
                    return {};
                }
                state.source_cipher = *loaded;
            }
            auto fields = source.read_sensitive_fields(principal, record.memory_id, *state.source_cipher);
            if (!fields) {
                limited_blocker(fields.error());
                return {};
            }
            copy.title = fields->title;
            copy.markdown = fields->markdown;
            copy.data = fields->data;
            copy.tags = fields->tags;
            copy.links = fields->links;
            copy.project_id = fields->project_id;
            copy.thread_id = fields->thread_id;
            copy.correction_of = fields->correction_of;
        }
        copy.event_id = transfer_event_id(transfer_id, ctx.source, record.event_id);
        copy.revision = 1;
        copy.tombstone = false;
        copy.content_hash.clear();
        const std::string marker = transfer_evidence_marker(ctx.source, record.memory_id);
        if (!has_ref(copy, marker)) copy.provenance.evidence_refs.push_back(marker);

        // `prepared` is `copy` normalized, `expected` its hash; a standard
        // record is written as prepared, which is what the store's write
        // makes of `copy` (the same normalization, then the hash).
        MemoryRecord prepared = TRY(normalized_copy(copy, "A memory record cannot be written: "));
        std::string expected = prepared.content_hash;
        std::string destination_id = record.memory_id;
        bool rekeyed = false;
        bool present = false;
        // What the destination holds under the id written to, read once:
        // the write takes it from here rather than reading it again.
        std::optional<MemoryRecord> at_new;
        auto existing = TRY(memory::ledger::read_raw(destination.connection(), destination_id));
        switch (classify(existing, expected, marker)) {
            case Found::Absent: break;
            case Found::Present: present = true; break;
            case Found::Revive:
                copy.revision = existing->revision + 1;
                prepared = TRY(normalized_copy(copy, "A memory record cannot be written: "));
                expected = prepared.content_hash;
                break;
            case Found::Other: {
                rekeyed = true;
                destination_id = derive_id(ctx.source, Dom::Memory, record.memory_id);
                copy.memory_id = destination_id;
                copy.title = truncate_title(label(copy.title, ctx.source_name));
                prepared = TRY(normalized_copy(copy, "A re-keyed memory record cannot be written: "));
                expected = prepared.content_hash;
                at_new = TRY(memory::ledger::read_raw(destination.connection(), destination_id));
                switch (classify(at_new, expected, marker)) {
                    case Found::Absent: break;
                    case Found::Present: present = true; break;
                    case Found::Revive:
                        copy.revision = at_new->revision + 1;
                        prepared = TRY(normalized_copy(copy, "A re-keyed memory record cannot be written: "));
                        expected = prepared.content_hash;
                        break;
                    case Found::Other:
                        return fail("memory_records holds a different row for a re-keyed id; nothing was overwritten");
                }
                break;
            }
        }
        ids[record.memory_id] = destination_id;
        expected_hashes.push_back(expected);
        if (rekeyed) {
            ++reports.records.rekeyed;
            state.id_moves.push_back({"Memory", record.memory_id, destination_id});
        }
        if (present) {
            ++reports.records.already_present;
            present_hashes.push_back(expected);
            if (s) ++reports.sealed.already_present, ++reports.sealed.sealed;
            return {};
        }
        if (mode == Mode::DryRun) {
            ++reports.records.inserted;
            if (s) ++reports.sealed.inserted, ++reports.sealed.sealed;
            return {};
        }
        if (mode == Mode::Check) {
            ++reports.records.missing;
            if (s) ++reports.sealed.missing;
            return {};
        }
        lines.push_back(Journal::memory_intent(destination_id, s, marker, record.memory_id));
        bool applied = false;
        std::int64_t written_revision = 0;
        std::string written_hash;
        if (!s) {
            // Inside the page's transaction, which any error rolls back whole.
            auto written = TRY(destination.write_prepared_in_transaction(std::move(prepared), std::nullopt,
                                                                         rekeyed ? at_new : existing));
            applied = written.applied;
            written_revision = written.record.revision;
            written_hash = std::move(written.record.content_hash);
        } else {
            const auto cipher = TRY(destination_cipher(ctx, state));
            auto outcome = TRY(destination.write_sensitive(copy, std::nullopt, *cipher));
            applied = outcome.applied;
            written_revision = outcome.record.revision;
            written_hash = std::move(outcome.record.content_hash);
        }
        if (!applied)
            return fail(fmt::format("memory_records: the store did not apply the write for {}; nothing else was "
                                    "changed for this row",
                                    destination_id));
        wrote = true;
        TALIX_FAILPOINT("account_transfer.memory_record_written");
        if (s) {
            const auto provenance = TRY(source.seal_provenance_for_transfer(record.memory_id));
            TRY(destination.preserve_seal_provenance_for_transfer(destination_id, provenance));
            ++reports.sealed.inserted;
            ++reports.sealed.sealed;
        }
        ++reports.records.inserted;
        present_hashes.push_back(std::move(written_hash));
        lines.push_back(Journal::memory_insert(destination_id, s, marker, record.memory_id));
        if (written_revision != 1) lines.push_back(Journal::memory_revision(destination_id, written_revision));
        return {};
    };

    std::vector<const MemoryRecord*> movable;
    for (const auto& record : listed)
        if (!is_projection(record)) movable.push_back(&record);
    std::size_t next = 0;
    while (next < movable.size()) {
        const std::size_t end = std::min(movable.size(), next + page_size);
        std::vector<json::Value> lines;
        bool wrote = false;
        if (mode != Mode::Apply) {
            for (; next < end; ++next) TRY(move_record(*movable[next], lines, wrote));
            continue;
        }
        // One transaction per page: the page's writes, then its journal
        // lines made durable (intents and inserts alike), then the COMMIT.
        // A kill before the lines leaves nothing of the page; a kill between
        // them and the COMMIT leaves lines naming records that are absent
        // (a resumed run writes them again, a rollback finds nothing to
        // tombstone); after the COMMIT the page is whole.
        TRY(destination.with_immediate_transaction([&](storage::Connection&) -> Result<void> {
            for (; next < end; ++next) TRY(move_record(*movable[next], lines, wrote));
            if (!wrote) return {};
            TALIX_FAILPOINT("account_transfer.memory_written");
            if (journal) TRY(journal->append_all(std::move(lines)));
            TALIX_FAILPOINT("account_transfer.memory_journaled");
            return {};
        }));
        if (wrote) TALIX_FAILPOINT("account_transfer.memory_committed");
    }
    reports.records.source_hash = group_hash(expected_hashes);
    reports.records.dest_hash = group_hash(present_hashes);
    reports.sealed.source_hash = reports.records.source_hash;
    reports.sealed.dest_hash = reports.records.dest_hash;

    // Edges whose two ends moved. Edges beyond the read limit are counted as
    // deferred, so the report never claims a complete move it did not make.
    const auto destination_edges = TRY(read_edges(destination, EDGE_READ_LIMIT));
    std::set<std::tuple<std::string, std::string, std::string>> have;
    for (const auto& edge : destination_edges) have.emplace(edge.edge_type, edge.from_node_id, edge.to_node_id);
    const auto source_edges = TRY(read_edges(source, EDGE_READ_LIMIT));
    auto total = TRY(source.connection().query_one("SELECT COUNT(*) FROM memory_node_edges",
                                                   [](const storage::Statement& row) { return row.column_int64(0); }));
    reports.edges.deferred += std::max<std::int64_t>(0, total.value_or(0) - std::int64_t(source_edges.size()));
    const auto move_edge = [&](const memory::node::NodeEdge& edge) -> Result<void> {
        const auto from = ids.find(edge.from_node_id);
        const auto to = ids.find(edge.to_node_id);
        if (ids.empty() || from == ids.end() || to == ids.end()) {
            ++reports.edges.deferred;
            return {};
        }
        ++reports.edges.source_rows;
        if (have.contains({edge.edge_type, from->second, to->second})) {
            ++reports.edges.already_present;
        } else if (mode == Mode::DryRun) {
            ++reports.edges.inserted;
        } else if (mode == Mode::Check) {
            ++reports.edges.missing;
        } else {
            TRY(destination.upsert_node_edge(edge.edge_type, from->second, to->second, edge.payload, edge.updated_at));
            ++reports.edges.inserted;
        }
        return {};
    };
    // Edges carry no journal line (a resumed run finds them by type and
    // ends): in Apply, one transaction per page of them.
    for (std::size_t first = 0; first < source_edges.size(); first += page_size) {
        const std::size_t end = std::min(source_edges.size(), first + page_size);
        const auto page = [&](storage::Connection&) -> Result<void> {
            for (std::size_t i = first; i < end; ++i) TRY(move_edge(source_edges[i]));
            return {};
        };
        if (mode == Mode::Apply) {
            TRY(destination.with_immediate_transaction(page));
        } else {
            TRY(page(destination.connection()));
        }
    }

    if (mode == Mode::Apply) TRY(remap_cross_references(destination, ids, journal, page_size));

    const auto destination_wiki = TRY(memory::wiki::read_default_wiki(destination, ctx.destination));
    const auto n = static_cast<std::int64_t>(destination_wiki.items.size());
    reports.wiki.source_rows = n;
    if (mode == Mode::DryRun) reports.wiki.inserted = n;
    if (mode == Mode::Check) reports.wiki.already_present = n;
    if (mode == Mode::Apply && n > 0) {
        auto loaded = ctx.ciphers->cipher(ctx.destination);
        if (!loaded) return fail(std::string(DESTINATION_KEY_BLOCKER) + loaded.error());
        const memory::projection::WikiProjection projection{std::string(TRANSFER_DEVICE_ID),
                                                            std::string(CANONICAL_AGENT_ID), *loaded};
        std::set<std::string> keep_sealed;
        for (const auto& item : destination_wiki.items) {
            const auto sealed = TRY(memory::ledger::read_raw(
                source.connection(), memory::projection::wiki_memory_id(ctx.source, item.id)));
            if (sealed && sealed->field_classification == MemoryFieldClassification::sensitive)
                keep_sealed.insert(item.id);
        }
        const auto projected = TRY(memory::projection::backfill_wiki_projection_keeping_sealed(
            destination, projection, ctx.destination, utc_now_seconds(), keep_sealed));
        reports.wiki.inserted = static_cast<std::int64_t>(projected.projected);
        reports.wiki.already_present = static_cast<std::int64_t>(projected.unchanged);
        if (journal) {
            std::vector<json::Value> lines;
            for (const auto& item_id : projected.projected_item_ids) {
                const std::string memory_id = memory::projection::wiki_memory_id(ctx.destination, item_id);
                const auto stored = TRY(memory::ledger::read(destination.connection(), memory_id));
                const bool sensitive =
                    stored && stored->field_classification == MemoryFieldClassification::sensitive;
                lines.push_back(Journal::memory_insert(memory_id, sensitive, "", item_id));
                // Written over the tombstone an earlier rollback left, the
                // projection starts above revision 1: the rollback compares
                // with the revision written here, not with a first write.
                if (stored && stored->revision != 1)
                    lines.push_back(Journal::memory_revision(memory_id, stored->revision));
            }
            TRY(journal->append_all(std::move(lines)));
        }
    }
    return std::vector<TableReport>{reports.records, reports.sealed, reports.edges, reports.wiki};
}

}  // namespace talix::account_transfer::migrate
