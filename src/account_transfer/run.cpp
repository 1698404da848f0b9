#include "account_transfer/run.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/transform.h"
#include "base/failpoint.h"
#include "common/account_ref.h"

namespace talix::account_transfer::migrate {

namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool folder_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

Result<void> plan(const Ctx& ctx, RunState& state, Conns& conns) {
    for (const auto& spec : specs()) {
        if (!spec.id) continue;
        storage::Connection* source = &conns.workspace;
        storage::Connection* destination = &conns.workspace;
        if (!spec.workspace) {
            if (!conns.source_ledger || !conns.destination_ledger) continue;
            source = &*conns.source_ledger;
            destination = &*conns.destination_ledger;
        }
        if (!TRY(table_exists(*source, spec.table))) continue;
        const Layout layout = TRY(Layout::make(*source, *destination, spec));
        const std::size_t id_position = TRY(layout.idx(spec.id->column));
        auto reader = TRY(PageReader::prepare(*source, spec, layout.columns));
        auto finder = TRY(RowFinder::prepare(*destination, spec, layout.columns));
        std::int64_t cursor = 0;
        for (;;) {
            const auto page = TRY(reader.next(ctx.source, cursor, 500));
            if (page.empty()) break;
            cursor = page.back().rowid;
            for (const auto& paged : page) {
                const std::string old_id = id_text(paged.values[id_position]);
                bool rekey = false;
                std::optional<std::size_t> parent_position;
                if (spec.parent) parent_position = layout.find(spec.parent->column);
                if (parent_position && state.maps.get(spec.parent->dom, id_text(paged.values[*parent_position]))) {
                    rekey = true;
                } else {
                    const Out out = TRY(transform(ctx, spec, layout, paged.values, state.maps));
                    Row key;
                    for (std::size_t position : layout.key_positions) key.push_back(out.values[position]);
                    const auto found = TRY(finder.find(ctx.destination, key));
                    rekey = found && !same(spec.identity, layout.compare_positions, out.values, *found);
                }
                if (!rekey) continue;
                std::string new_id = derive_id(ctx.source, spec.id->dom, old_id);
                state.id_moves.push_back({std::string(dom_name(spec.id->dom)), old_id, new_id});
                state.maps.put(spec.id->dom, old_id, std::move(new_id));
            }
        }
    }
    return {};
}

namespace {

// A read transaction on each distinct connection of a pass that only reads,
// so the pass sees one state of every file and takes each file's lock once
// rather than once a statement. Ended when it goes out of scope.
class ReadSnapshot {
public:
    static Result<ReadSnapshot> begin(Conns& conns) {
        ReadSnapshot snapshot;
        for (storage::Connection* db : connections(conns)) {
            TRY(db->exec("BEGIN DEFERRED"));
            snapshot.m_open.push_back(db);
        }
        return snapshot;
    }
    ReadSnapshot(ReadSnapshot&& other) noexcept : m_open(std::exchange(other.m_open, {})) {}
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot() {
        for (storage::Connection* db : m_open)
            if (!db->is_autocommit()) static_cast<void>(db->exec("ROLLBACK"));
    }

    static std::vector<storage::Connection*> connections(Conns& conns) {
        std::vector<storage::Connection*> out{&conns.workspace};
        if (conns.source_ledger) out.push_back(&*conns.source_ledger);
        if (conns.destination_ledger) out.push_back(&*conns.destination_ledger);
        return out;
    }

private:
    ReadSnapshot() = default;
    std::vector<storage::Connection*> m_open;
};

// What a connection has seen of other connections' commits: PRAGMA
// data_version of each, and the file each path names, in order. Two equal
// readings on the same connections mean no other connection or process
// committed to, or replaced, any of the files in between.
struct Marks {
    std::vector<std::int64_t> versions;
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>> files;
    friend bool operator==(const Marks&, const Marks&) = default;
};

std::pair<std::uintmax_t, std::uintmax_t> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
}

Result<Marks> marks(const Ctx& ctx, Conns& conns) {
    Marks out;
    for (storage::Connection* db : ReadSnapshot::connections(conns)) {
        auto version = TRY(db->query_one("PRAGMA data_version", [](const storage::Statement& row) {
            return row.column_int64(0);
        }));
        out.versions.push_back(version.value_or(-1));
    }
    out.files.push_back(file_identity(ctx.workspace / "system" / "talix.db"));
    if (conns.source_ledger) out.files.push_back(file_identity(ledger_database(ctx.workspace, ctx.source)));
    if (conns.destination_ledger) out.files.push_back(file_identity(ledger_database(ctx.workspace, ctx.destination)));
    return out;
}

// The checks every run makes before it opens anything, then its connections.
Result<Conns> open_run(const Ctx& ctx, Mode mode) {
    TRY(common::validate_account_ref(ctx.source));
    TRY(common::validate_account_ref(ctx.destination));
    if (ctx.source == ctx.destination) return fail("Source and destination accounts must differ");
    for (const auto& spec : specs())
        for (std::string_view prefix : PHASE_TWO_PREFIXES)
            if (spec.table.starts_with(prefix))
                return fail(fmt::format("{} belongs to phase 2 and cannot be transferred here", spec.table));

    const auto source_ledger = ledger_database(ctx.workspace, ctx.source);
    const auto destination_ledger = ledger_database(ctx.workspace, ctx.destination);
    const bool source_has_ledger = regular_file(source_ledger);
    if (!source_has_ledger && folder_exists(source_ledger.parent_path()))
        return fail(fmt::format("The source memory ledger is missing its database file ({}); this looks like a "
                                "moved or deleted file, not an account with no memory. Nothing was moved.",
                                source_ledger.string()));
    const bool writable = mode == Mode::Apply;
    Conns conns{std::nullopt, std::nullopt, TRY(open_database(ctx.workspace / "system" / "talix.db", writable))};
    if (source_has_ledger) {
        conns.source_ledger.emplace(TRY(open_database(source_ledger, false)));
        if (!regular_file(destination_ledger))
            return fail("The destination memory store does not exist yet; sign in to the destination account first");
        conns.destination_ledger.emplace(TRY(open_database(destination_ledger, writable)));
    }
    return conns;
}

// The plan in a read snapshot of its own.
Result<void> plan_in_snapshot(const Ctx& ctx, RunState& state, Conns& conns) {
    auto snapshot = TRY(ReadSnapshot::begin(conns));
    return plan(ctx, state, conns);
}

Result<void> run_tables(const Ctx& ctx, Mode mode, const Journal* journal, RunState& state, Conns& conns,
                        MigrationReport& report) {
    for (const auto& spec : specs()) {
        if (spec.workspace) {
            report.tables.push_back(
                TRY(run_spec(ctx, mode, state.maps, journal, conns.workspace, conns.workspace, spec)));
        } else if (conns.source_ledger && conns.destination_ledger) {
            report.tables.push_back(TRY(run_spec(ctx, mode, state.maps, journal, *conns.source_ledger,
                                                 *conns.destination_ledger, spec)));
        } else {
            TableReport placeholder;
            placeholder.database = "memory-ledger";
            placeholder.table = std::string(spec.table);
            placeholder.category = std::string(spec.category);
            report.tables.push_back(std::move(placeholder));
        }
    }
    return {};
}

// A run on open connections with the plan already in `state`: the plan
// tables (in one read snapshot unless the run writes), then the memory
// ledger, then the report.
Result<MigrationReport> run_planned(const Ctx& ctx, Mode mode, const Journal* journal, RunState state,
                                    Conns& conns) {
    MigrationReport report;
    report.source = ctx.source;
    report.destination = ctx.destination;
    report.mode = mode;
    if (mode == Mode::Apply) {
        TRY(run_tables(ctx, mode, journal, state, conns, report));
    } else {
        auto snapshot = TRY(ReadSnapshot::begin(conns));
        TRY(run_tables(ctx, mode, journal, state, conns, report));
    }
    if (conns.source_ledger) {
        for (auto& table : TRY(migrate_memory_ledger(ctx, state, mode, journal)))
            report.tables.push_back(std::move(table));
    }
    report.id_moves = std::move(state.id_moves);
    report.blockers = std::move(state.blockers);
    report.phase_two_untouched = true;
    report.plan_hash = TRY(plan_hash(report.source, report.destination, report.tables, report.id_moves));
    return report;
}

}  // namespace

Result<MigrationReport> run(const Ctx& ctx, Mode mode, const Journal* journal) {
    Conns conns = TRY(open_run(ctx, mode));
    RunState state;
    TRY(plan_in_snapshot(ctx, state, conns));
    return run_planned(ctx, mode, journal, std::move(state), conns);
}

Result<MigrationReport> apply(const Ctx& ctx, const Journal& journal) {
    // The dry run and the apply share the connections and, when no other
    // connection committed to or replaced any of the files in between, the
    // plan: the apply never writes from a plan older than the files.
    Conns conns = TRY(open_run(ctx, Mode::Apply));
    const Marks before = TRY(marks(ctx, conns));
    RunState planned;
    TRY(plan_in_snapshot(ctx, planned, conns));
    const auto dry = TRY(run_planned(ctx, Mode::DryRun, nullptr, planned, conns));
    if (!dry.blockers.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < dry.blockers.size(); ++i) joined += (i ? "; " : "") + dry.blockers[i];
        return fail("Transfer blocked: " + joined);
    }
    TALIX_FAILPOINT("account_transfer.dry_run_done");
    if (TRY(marks(ctx, conns)) != before) {
        planned = RunState{};
        TRY(plan_in_snapshot(ctx, planned, conns));
    }
    return run_planned(ctx, Mode::Apply, &journal, std::move(planned), conns);
}

}  // namespace talix::account_transfer::migrate
