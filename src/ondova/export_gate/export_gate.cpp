#include "ondova/export_gate/export_gate.h"

#include "ondova/export_gate/export_domains.h"

#include <map>
#include <mutex>

#include "storage/sqlite.h"

namespace talix::ondova::listener {

namespace {

constexpr std::string_view EPOCH_ROW = "epoch";
constexpr std::string_view SHARED_ROW = "shared";

// The tables every export depends on, and the writes of theirs that count.
constexpr std::string_view ALL_OPERATIONS[] = {"INSERT", "UPDATE", "DELETE"};
constexpr std::string_view DELETES[] = {"DELETE"};
struct SharedTable {
    std::string_view table;
    std::span<const std::string_view> operations;
};
constexpr SharedTable SHARED_TABLES[] = {
    {"ondova_installation_identity", ALL_OPERATIONS},
    {"ondova_continuity_ledger", DELETES},
};

std::mutex g_marks_mutex;
// holder + '\n' + domain -> the mark after the last committed export.
std::map<std::string, std::string, std::less<>> g_marks;

std::string memo_key(const std::string& holder, std::string_view domain) {
    std::string key = holder;
    key += '\n';
    key.append(domain);
    return key;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<bool> table_exists(storage::Connection& db, std::string_view table) {
    const auto found = TRY(db.query_one_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                               [](const storage::Statement&) { return true; }, std::string(table)));
    return found.has_value();
}

// The trigger that counts `operation` on `table` under `row`. The names are
// this program's own constants, never outside input.
Result<void> ensure_trigger(storage::Connection& db, std::string_view row, std::string_view table,
                            std::string_view operation) {
    std::string sql = "CREATE TRIGGER IF NOT EXISTS ";
    sql.append(EXPORT_CHANGES_TABLE).append("_").append(row).append("_").append(table).append("_");
    sql.append(lower(operation)).append(" AFTER ").append(operation).append(" ON ").append(table);
    sql.append(" BEGIN INSERT INTO ").append(EXPORT_CHANGES_TABLE).append(" (domain, changes) VALUES ('");
    sql.append(row).append("', 1) ON CONFLICT (domain) DO UPDATE SET changes = changes + 1; END");
    return db.exec(sql);
}

}  // namespace

Result<std::optional<std::string>> export_domain_mark(storage::Connection& db, const ExportDomain& domain) {
    if (!TRY(table_exists(db, EXPORT_CHANGES_TABLE))) return std::optional<std::string>();
    const auto counts = TRY(db.query_one_cached(
        "SELECT e.changes, s.changes, d.changes FROM ondova_export_changes e, ondova_export_changes s, "
        "ondova_export_changes d WHERE e.domain = ?1 AND s.domain = ?2 AND d.domain = ?3",
        [](const storage::Statement& row) {
            return std::to_string(row.column_int64(0)) + ":" + std::to_string(row.column_int64(1)) + ":" +
                   std::to_string(row.column_int64(2));
        },
        std::string(EPOCH_ROW), std::string(SHARED_ROW), std::string(domain.name)));
    if (!counts) return std::optional<std::string>();
    const auto schema = TRY(db.query_one_cached("PRAGMA schema_version",
                                                [](const storage::Statement& row) { return row.column_int64(0); }));
    if (!schema) return std::optional<std::string>();
    return std::optional<std::string>(std::to_string(*schema) + ":" + *counts);
}

Result<std::optional<std::string>> ensure_export_domain_counted(storage::Connection& db, const ExportDomain& domain) {
    if (domain.tables.empty()) return std::optional<std::string>();
    for (const auto& shared : SHARED_TABLES)
        if (!TRY(table_exists(db, shared.table))) return std::optional<std::string>();
    for (const auto table : domain.tables)
        if (!TRY(table_exists(db, table))) return std::optional<std::string>();
    TRY(db.exec("CREATE TABLE IF NOT EXISTS ondova_export_changes (domain TEXT PRIMARY KEY NOT NULL, changes INTEGER "
                "NOT NULL)"));
    // A new epoch whenever its row is missing, so that a mark remembered for
    // an earlier table never matches again.
    TRY(db.execute_cached("INSERT OR IGNORE INTO ondova_export_changes (domain, changes) VALUES (?1, random())",
                          std::string(EPOCH_ROW)));
    TRY(db.execute_cached("INSERT OR IGNORE INTO ondova_export_changes (domain, changes) VALUES (?1, 0)",
                          std::string(SHARED_ROW)));
    TRY(db.execute_cached("INSERT OR IGNORE INTO ondova_export_changes (domain, changes) VALUES (?1, 0)",
                          std::string(domain.name)));
    for (const auto& shared : SHARED_TABLES)
        for (const auto operation : shared.operations) TRY(ensure_trigger(db, SHARED_ROW, shared.table, operation));
    for (const auto table : domain.tables)
        for (const auto operation : ALL_OPERATIONS) TRY(ensure_trigger(db, domain.name, table, operation));
    return export_domain_mark(db, domain);
}

Result<void> ensure_gated_export_counters(storage::Connection& db) {
    std::optional<storage::Transaction> transaction;
    std::optional<storage::Savepoint> savepoint;
    if (db.is_autocommit()) transaction.emplace(TRY(storage::Transaction::begin(db)));
    else savepoint.emplace(TRY(storage::Savepoint::begin(db)));
    for (const ExportDomain& domain : {VAULT_EXPORT, PROJECTS_EXPORT, AGENTS_EXPORT, ZURIRORER_EXPORT})
        (void)TRY(ensure_export_domain_counted(db, domain));
    if (transaction) return transaction->commit();
    return savepoint->release();
}

Result<std::optional<std::string>> ExportPass::current_mark(const ExportDomain& domain) {
    // Inside the pass's write transaction only this connection writes, and
    // every write it makes (the triggers' counts among them) moves its
    // change count; outside one, any connection may have written.
    const bool still_valid = m_counts_read && !m_db.is_autocommit() &&
                             (!m_counts || m_counts->read_at_changes == m_db.total_changes());
    if (!still_valid) {
        m_counts_read = false;
        m_counts.reset();
        const std::int64_t before = m_db.total_changes();
        if (TRY(table_exists(m_db, EXPORT_CHANGES_TABLE))) {
            Counts counts;
            counts.rows = TRY(m_db.query_all_cached(
                "SELECT domain, changes FROM ondova_export_changes",
                [](const storage::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1)); }));
            const auto schema = TRY(m_db.query_one_cached(
                "PRAGMA schema_version", [](const storage::Statement& row) { return row.column_int64(0); }));
            if (!schema) return std::optional<std::string>();
            counts.schema = *schema;
            counts.read_at_changes = before;
            m_counts = std::move(counts);
        }
        m_counts_read = true;
    }
    if (!m_counts) return std::optional<std::string>();
    const auto count_of = [&](std::string_view name) -> std::optional<std::int64_t> {
        for (const auto& [row, changes] : m_counts->rows)
            if (row == name) return changes;
        return std::nullopt;
    };
    const auto epoch = count_of(EPOCH_ROW), shared = count_of(SHARED_ROW), own = count_of(domain.name);
    if (!epoch || !shared || !own) return std::optional<std::string>();
    // The same text as export_domain_mark.
    return std::optional<std::string>(std::to_string(m_counts->schema) + ":" + std::to_string(*epoch) + ":" +
                                      std::to_string(*shared) + ":" + std::to_string(*own));
}

Result<bool> ExportPass::unchanged(const ExportDomain& domain) {
    if (domain.tables.empty()) return false;
    std::string remembered;
    {
        std::lock_guard lock(g_marks_mutex);
        const auto found = g_marks.find(memo_key(m_holder, domain.name));
        if (found == g_marks.end()) return false;
        remembered = found->second;
    }
    const auto mark = TRY(current_mark(domain));
    if (!mark || *mark != remembered) return false;
    ++m_skipped;
    return true;
}

Result<void> ExportPass::taken(const ExportDomain& domain) {
    // The export and the triggers made here may have changed what was read.
    m_counts_read = false;
    m_counts.reset();
    const auto mark = TRY(ensure_export_domain_counted(m_db, domain));
    if (mark) m_taken.emplace_back(std::string(domain.name), *mark);
    return {};
}

Result<std::vector<bool>> ExportPass::settled(std::span<const ExportDomain> domains) {
    std::vector<bool> out;
    out.reserve(domains.size());
    TRY(m_db.exec("BEGIN"));
    auto read = [&]() -> Result<void> {
        for (const ExportDomain& domain : domains) out.push_back(TRY(unchanged(domain)));
        return {};
    }();
    // Read in this transaction only: a write of another connection may land
    // before the next one begins.
    m_counts_read = false;
    m_counts.reset();
    if (read) read = m_db.exec("COMMIT");
    if (!read) {
        if (!m_db.is_autocommit()) (void)m_db.exec("ROLLBACK");
        return fail(std::move(read).error());
    }
    return out;
}

void ExportPass::committed() {
    std::lock_guard lock(g_marks_mutex);
    for (auto& [domain, mark] : m_taken) g_marks[memo_key(m_holder, domain)] = std::move(mark);
    m_taken.clear();
}

void ExportPass::forget_all() noexcept {
    std::lock_guard lock(g_marks_mutex);
    g_marks.clear();
}

}  // namespace talix::ondova::listener
