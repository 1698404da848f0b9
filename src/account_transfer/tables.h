// Table layouts and the per-table transfer: the engine's own database
// opener, the schema helpers, the keyset-paged reader and run_spec, which
// moves one plan table's rows in one run. One thread per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_transfer/plan.h"
#include "account_transfer/values.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::migrate {

class Journal;

// An existing file only, read-only or read-write, no-mutex, 10 s busy
// time-out, no pragma.
[[nodiscard]] Result<storage::Connection> open_database(const std::filesystem::path& path, bool writable);
[[nodiscard]] Result<bool> table_exists(storage::Connection& db, std::string_view table);
// Column names in declaration order; an empty list for a missing table.
[[nodiscard]] Result<std::vector<std::string>> table_columns(storage::Connection& db, std::string_view table);
// Of system/talix.db and the two ledgers, those that exist as regular files.
[[nodiscard]] std::vector<std::filesystem::path> database_files(const std::filesystem::path& workspace,
                                                                std::string_view source,
                                                                std::string_view destination);
// "<workspace>/system/memory/accounts/<account ref>/talix.db".
[[nodiscard]] std::filesystem::path ledger_database(const std::filesystem::path& workspace,
                                                    std::string_view account_ref);

struct Layout {
    std::vector<std::string> columns;
    std::vector<std::size_t> insert_positions;
    std::vector<std::size_t> unreset_positions;
    std::vector<std::size_t> compare_positions;
    std::vector<std::size_t> key_positions;
    std::unordered_map<std::string, std::size_t> positions;

    [[nodiscard]] static Result<Layout> make(storage::Connection& source, storage::Connection& destination,
                                             const Spec& spec);
    // "Column {} is missing" for a name not among the columns.
    [[nodiscard]] Result<std::size_t> idx(std::string_view column) const;
    [[nodiscard]] std::optional<std::size_t> find(std::string_view column) const;
};

struct PagedRow {
    std::int64_t rowid = 0;
    Row values;
};

// A table's paged read of the source account's rows, prepared once for a
// pass over the table and reset after every page. The read walks the rowid
// order itself (no index), so each page starts where the last one ended
// whatever indexes the table has.
class PageReader {
public:
    [[nodiscard]] static Result<PageReader> prepare(storage::Connection& db, const Spec& spec,
                                                    const std::vector<std::string>& columns);
    // Up to `page_size` rows of `source` after `cursor`, in rowid order.
    [[nodiscard]] Result<std::vector<PagedRow>> next(std::string_view source, std::int64_t cursor,
                                                     std::int64_t page_size);

private:
    PageReader(storage::Statement statement, std::size_t columns)
        : m_statement(std::move(statement)), m_columns(columns) {}
    storage::Statement m_statement;
    std::size_t m_columns;
};

// The destination lookup of a table by its owner and key, prepared once for
// a pass over the table and reset after every lookup.
class RowFinder {
public:
    [[nodiscard]] static Result<RowFinder> prepare(storage::Connection& db, const Spec& spec,
                                                   const std::vector<std::string>& columns);
    // The first row of `owner` with the given key values (one per key
    // column), as the prepared columns in order.
    [[nodiscard]] Result<std::optional<Row>> find(std::string_view owner, const Row& key_values);

private:
    RowFinder(storage::Statement statement, const Spec& spec, std::size_t columns)
        : m_statement(std::move(statement)), m_spec(&spec), m_columns(columns) {}
    storage::Statement m_statement;
    const Spec* m_spec;
    std::size_t m_columns;
};

// Whether two rows are the same row at the compared positions.
[[nodiscard]] bool same(const Identity& identity, const std::vector<std::size_t>& positions, const Row& a,
                        const Row& b);

[[nodiscard]] Result<TableReport> run_spec(const Ctx& ctx, Mode mode, const Maps& maps, const Journal* journal,
                                           storage::Connection& source, storage::Connection& destination,
                                           const Spec& spec);

}  // namespace talix::account_transfer::migrate
