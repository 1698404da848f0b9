#include "account_transfer/run.h"

#include <fmt/format.h>

#include <system_error>

#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/transform.h"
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

Result<MigrationReport> run(const Ctx& ctx, Mode mode, const Journal* journal) {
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

    RunState state;
    TRY(plan(ctx, state, conns));

    MigrationReport report;
    report.source = ctx.source;
    report.destination = ctx.destination;
    report.mode = mode;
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

Result<MigrationReport> apply(const Ctx& ctx, const Journal& journal) {
    const auto dry = TRY(run(ctx, Mode::DryRun, nullptr));
    if (!dry.blockers.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < dry.blockers.size(); ++i) joined += (i ? "; " : "") + dry.blockers[i];
        return fail("Transfer blocked: " + joined);
    }
    return run(ctx, Mode::Apply, &journal);
}

}  // namespace talix::account_transfer::migrate
