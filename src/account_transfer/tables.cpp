#include "account_transfer/tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "account_transfer/journal.h"
#include "account_transfer/transform.h"
#include <fmt/format.h>

namespace talix::account_transfer::migrate {

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_reset(const Spec& spec, std::string_view name) {
    return std::any_of(spec.resets.begin(), spec.resets.end(), [&](const Reset& r) { return r.column == name; });
}

std::string joined_quoted(const std::vector<std::string>& columns) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        out += migrate::quoted(columns[i]);
    }
    return out;
}

// ROLLBACK when the connection is inside a transaction; its own failure is
// not reported (the caller returns the error that led here).
void roll_back_open_transaction(storage::Connection& db) {
    if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
}

}  // namespace

Result<storage::Connection> open_database(const std::filesystem::path& path, bool writable) {
    storage::OpenOptions options;
    options.mode = writable ? storage::OpenMode::ReadWrite : storage::OpenMode::ReadOnly;
    options.uri = false;
    auto db = TRY(storage::Connection::open(path.string(), options));
    TRY(db.set_busy_timeout(10000));
    return db;
}

Result<bool> table_exists(storage::Connection& db, std::string_view table) {
    auto stmt = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
    TRY(stmt.bind(1, table));
    if (TRY(stmt.step()) != storage::Step::Row) return false;
    return stmt.column_int64(0) != 0;
}

Result<std::vector<std::string>> table_columns(storage::Connection& db, std::string_view table) {
    auto stmt = TRY(db.prepare(fmt::format("PRAGMA table_info({})", migrate::quoted(table))));
    std::vector<std::string> out;
    while (TRY(stmt.step()) == storage::Step::Row) out.push_back(stmt.column_text(1));
    return out;
}

std::filesystem::path ledger_database(const std::filesystem::path& workspace, std::string_view account_ref) {
    return workspace / "system" / "memory" / "accounts" / std::string(account_ref) / "talix.db";
}

std::vector<std::filesystem::path> database_files(const std::filesystem::path& workspace, std::string_view source,
                                                  std::string_view destination) {
    std::vector<std::filesystem::path> out;
    for (const auto& candidate :
         {workspace / "system" / "talix.db", ledger_database(workspace, source), ledger_database(workspace, destination)}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) out.push_back(candidate);
    }
    return out;
}

Result<Layout> Layout::make(storage::Connection& source, storage::Connection& destination, const Spec& spec) {
    Layout layout;
    layout.columns = TRY(table_columns(source, spec.table));
    const auto destination_columns = TRY(table_columns(destination, spec.table));
    if (destination_columns.empty()) return fail(fmt::format("Destination is missing {}", spec.table));
    for (const auto& column : layout.columns) {
        if (listed(spec.skip, column)) continue;
        if (std::find(destination_columns.begin(), destination_columns.end(), column) == destination_columns.end())
            return fail(fmt::format("{} differs between accounts; update TALIX OS and retry", spec.table));
    }
    for (std::size_t i = 0; i < layout.columns.size(); ++i) layout.positions.emplace(layout.columns[i], i);
    for (std::size_t i = 0; i < layout.columns.size(); ++i) {
        const auto& name = layout.columns[i];
        if (listed(spec.skip, name)) continue;
        layout.insert_positions.push_back(i);
        if (!is_reset(spec, name)) layout.unreset_positions.push_back(i);
    }
    for (std::string_view key : spec.key) layout.key_positions.push_back(TRY(layout.idx(key)));
    switch (spec.identity.kind) {
        case IdentityKind::ByKey: layout.compare_positions = layout.key_positions; break;
        case IdentityKind::ByColumn:
        case IdentityKind::ByColumns:
            for (std::string_view column : spec.identity.columns)
                layout.compare_positions.push_back(TRY(layout.idx(column)));
            break;
        case IdentityKind::ByRow: layout.compare_positions = layout.unreset_positions; break;
    }
    return layout;
}

Result<std::size_t> Layout::idx(std::string_view column) const {
    if (auto found = find(column)) return *found;
    return fail(fmt::format("Column {} is missing", column));
}

std::optional<std::size_t> Layout::find(std::string_view column) const {
    const auto found = positions.find(std::string(column));
    if (found == positions.end()) return std::nullopt;
    return found->second;
}

namespace {

// Leaves a prepared statement rewound when a use of it ends, so it holds no
// read open on the connection between uses.
struct Rewind {
    storage::Statement& statement;
    ~Rewind() { statement.reset(); }
};

}  // namespace

Result<PageReader> PageReader::prepare(storage::Connection& db, const Spec& spec,
                                       const std::vector<std::string>& columns) {
    std::string condition;
    if (spec.owner) condition += fmt::format("{} = ?1 AND ", migrate::quoted(*spec.owner));
    condition += "rowid > ?2";
    if (spec.filter) condition += fmt::format(" AND ({})", *spec.filter);
    // NOT INDEXED: an index on the owner would have every page scan and sort
    // all of the owner's rows again to find the next ones.
    const std::string sql = fmt::format("SELECT rowid, {} FROM {} NOT INDEXED WHERE {} ORDER BY rowid LIMIT ?3",
                                        joined_quoted(columns), migrate::quoted(spec.table), condition);
    auto stmt = TRY(db.prepare(sql));
    if (sqlite3_bind_parameter_count(stmt.handle()) != 3) return fail(sqlite3_errstr(SQLITE_RANGE));
    return PageReader(std::move(stmt), columns.size());
}

Result<std::vector<PagedRow>> PageReader::next(std::string_view source, std::int64_t cursor, std::int64_t page_size) {
    Rewind rewind{m_statement};
    TRY(m_statement.bind(1, source));
    TRY(m_statement.bind(2, cursor));
    TRY(m_statement.bind(3, page_size));
    std::vector<PagedRow> out;
    out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(page_size, 0, 4096)));
    while (TRY(m_statement.step()) == storage::Step::Row) {
        PagedRow row;
        row.rowid = m_statement.column_int64(0);
        row.values.reserve(m_columns);
        for (std::size_t i = 0; i < m_columns; ++i) row.values.push_back(column_value(m_statement, int(i) + 1));
        out.push_back(std::move(row));
    }
    return out;
}

Result<RowFinder> RowFinder::prepare(storage::Connection& db, const Spec& spec,
                                     const std::vector<std::string>& columns) {
    std::vector<std::string> conditions;
    if (spec.owner) conditions.push_back(migrate::quoted(*spec.owner) + " = ?");
    for (std::string_view key : spec.key) conditions.push_back(migrate::quoted(key) + " = ?");
    std::string where;
    for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "") + conditions[i];
    auto stmt = TRY(db.prepare(
        fmt::format("SELECT {} FROM {} WHERE {}", joined_quoted(columns), migrate::quoted(spec.table), where)));
    return RowFinder(std::move(stmt), spec, columns.size());
}

Result<std::optional<Row>> RowFinder::find(std::string_view owner, const Row& key_values) {
    if (key_values.size() != m_spec->key.size()) return fail(sqlite3_errstr(SQLITE_RANGE));
    Rewind rewind{m_statement};
    int index = 0;
    if (m_spec->owner) TRY(m_statement.bind(++index, owner));
    for (const auto& value : key_values) TRY(bind_value(m_statement, ++index, value));
    if (TRY(m_statement.step()) != storage::Step::Row) return std::optional<Row>{};
    Row row;
    row.reserve(m_columns);
    for (std::size_t i = 0; i < m_columns; ++i) row.push_back(column_value(m_statement, int(i)));
    return std::optional<Row>(std::move(row));
}

bool same(const Identity& identity, const std::vector<std::size_t>& positions, const Row& a, const Row& b) {
    if (identity.kind == IdentityKind::ByKey || positions.empty()) return true;
    for (std::size_t position : positions)
        if (!same_value(a.at(position), b.at(position))) return false;
    return true;
}

Result<TableReport> run_spec(const Ctx& ctx, Mode mode, const Maps& maps, const Journal* journal,
                             storage::Connection& source, storage::Connection& destination, const Spec& spec) {
    TableReport report;
    report.database = spec.workspace ? "workspace" : "memory-ledger";
    report.table = std::string(spec.table);
    report.category = std::string(spec.category);
    if (!TRY(table_exists(source, spec.table))) return report;

    const Layout layout = TRY(Layout::make(source, destination, spec));
    if (spec.table == "artifact_records") {
        auto stmt = TRY(source.prepare(
            "SELECT COUNT(*) FROM artifact_records WHERE owner_account_ref = ?1 AND (blob_id IS NOT NULL OR "
            "provenance_json LIKE 'talix-field:%')"));
        TRY(stmt.bind(1, ctx.source));
        if (TRY(stmt.step()) == storage::Step::Row) report.deferred = stmt.column_int64(0);
    }

    std::vector<std::string> insert_columns;
    std::string placeholders;
    for (std::size_t position : layout.insert_positions) {
        if (!insert_columns.empty()) placeholders += ", ";
        insert_columns.push_back(layout.columns[position]);
        placeholders += "?";
    }
    const std::string insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", migrate::quoted(spec.table),
                                               joined_quoted(insert_columns), placeholders);
    auto reader = TRY(PageReader::prepare(source, spec, layout.columns));
    auto finder = TRY(RowFinder::prepare(destination, spec, layout.columns));
    std::optional<storage::Statement> insert;
    if (mode == Mode::Apply) {
        insert.emplace(TRY(destination.prepare(insert_sql)));
        if (sqlite3_bind_parameter_count(insert->handle()) != int(layout.insert_positions.size()))
            return fail(sqlite3_errstr(SQLITE_RANGE));
    }

    const std::int64_t page_size = ctx.page_size == 0 ? 1 : static_cast<std::int64_t>(ctx.page_size);
    std::int64_t cursor = 0;
    std::int64_t batch = 0;
    std::vector<RowDigest> source_digests;
    std::vector<RowDigest> destination_digests;
    json::Value key_columns = json::Value::array();
    for (std::string_view key : spec.key) key_columns.push_back(std::string(key));

    for (;;) {
        const auto page = TRY(reader.next(ctx.source, cursor, page_size));
        if (page.empty()) break;
        report.source_rows += static_cast<std::int64_t>(page.size());
        cursor = page.back().rowid;
        const auto rows = static_cast<std::int64_t>(page.size());

        if (mode == Mode::Apply) {
            // Nobody reads a begin record back; the page's commit record,
            // synced before its COMMIT, makes the two durable together.
            if (journal)
                TRY(journal->append_unsynced(json::Value{{"kind", "begin"}, {"table", std::string(spec.table)},
                                                         {"batch", batch}, {"rows", rows}}));
            TRY(destination.exec("BEGIN IMMEDIATE"));
        }
        // Everything between BEGIN IMMEDIATE and COMMIT: any failure rolls
        // the page back before it is returned.
        const auto page_result = [&]() -> Result<void> {
            json::Value inserted_keys = json::Value::array();
            json::Value inserted_hashes = json::Value::array();
            std::int64_t inserted_here = 0;
            for (const auto& paged : page) {
                const Out out = TRY(transform(ctx, spec, layout, paged.values, maps));
                if (out.rekeyed) ++report.rekeyed;
                const RowDigest digest = digest_row(out.values, layout.compare_positions);
                source_digests.push_back(digest);
                Row key;
                for (std::size_t position : layout.key_positions) {
                    // "= ?" never matches NULL: such a row would be inserted
                    // again on every resume.
                    if (std::holds_alternative<std::monostate>(out.values[position]))
                        return fail(fmt::format("{} holds a row without {}; nothing was moved", spec.table,
                                                layout.columns[position]));
                    key.push_back(out.values[position]);
                }
                const auto found = TRY(finder.find(ctx.destination, key));
                if (found) {
                    if (!same(spec.identity, layout.compare_positions, out.values, *found))
                        return fail(
                            fmt::format("{} holds a different row for a re-keyed id; nothing was overwritten", spec.table));
                    destination_digests.push_back(digest_row(*found, layout.compare_positions));
                    ++report.already_present;
                    continue;
                }
                if (mode == Mode::DryRun) {
                    ++report.inserted;
                } else if (mode == Mode::Check) {
                    ++report.missing;
                } else {
                    insert->reset();
                    int index = 0;
                    for (std::size_t position : layout.insert_positions)
                        TRY(bind_value(*insert, ++index, out.values[position]));
                    TRY(insert->run());
                    destination_digests.push_back(digest);
                    ++report.inserted;
                    ++inserted_here;
                    json::Value key_json = json::Value::array();
                    for (const auto& value : key) key_json.push_back(value_to_json(value));
                    inserted_keys.push_back(std::move(key_json));
                    inserted_hashes.push_back(digest_row_hex(out.values, layout.insert_positions));
                }
            }
            if (mode == Mode::Apply) {
                if (journal)
                    TRY(journal->append(json::Value{{"kind", "commit"},
                                                    {"table", std::string(spec.table)},
                                                    {"batch", batch},
                                                    {"rows", rows},
                                                    {"inserted", inserted_here},
                                                    {"keyColumns", key_columns},
                                                    {"insertedKeys", std::move(inserted_keys)},
                                                    {"insertedHashes", std::move(inserted_hashes)}}));
                auto committed = destination.exec("COMMIT");
                if (!committed) return committed;
            }
            return {};
        }();
        if (!page_result) {
            if (mode == Mode::Apply) roll_back_open_transaction(destination);
            return Error(page_result.error());
        }
        ++batch;
    }
    report.source_hash = group_hash(std::move(source_digests));
    report.dest_hash = group_hash(std::move(destination_digests));
    return report;
}

}  // namespace talix::account_transfer::migrate
