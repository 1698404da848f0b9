// Whether a data export run before a phone's pull page has anything new to
// read. Each gated export names the workspace tables it reads; triggers on
// those tables count every insert, update and delete in
// `ondova_export_changes`, whichever connection or process writes. Counted
// for every domain as well: a new or removed installation identity and a
// removed ledger row (a reset stream or a teardown, after which an export
// has to publish again).
//
// A domain's mark is the counter table's random epoch (new with each
// database that gets the table), PRAGMA schema_version (any table or trigger
// dropped or made), the shared count and the domain's own count. This
// process remembers, per holder (account at one authority revision) and
// domain, the mark read right after its last export of that domain, once
// the request that ran it has committed. An export is skipped only when the
// mark read now equals that one; a new process, another database, a table
// without its triggers or a missing counter row always runs it. A pass reads
// the counter rows once for all its domains, again only after a write on its
// connection or outside a transaction.
// Any thread; the caller owns the connection and holds its write
// transaction across a pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener {

struct ExportDomain {
    std::string_view name;
    // The workspace tables the export reads; empty for an export whose
    // sources live elsewhere (it is never skipped).
    std::span<const std::string_view> tables;
};

// The counter table and its rows.
inline constexpr std::string_view EXPORT_CHANGES_TABLE = "ondova_export_changes";

// The domain's mark as stored now; none when it cannot be told (no counter
// table or row yet). Whether the triggers are there is not checked here: a
// mark is only remembered after ensure_export_domain_counted, and any
// trigger dropped since moves the schema version in the mark.
[[nodiscard]] Result<std::optional<std::string>> export_domain_mark(storage::Connection& db,
                                                                   const ExportDomain& domain);

// Makes the counter table, its epoch, the domain's row and the triggers of
// the shared and the domain's tables, inside the caller's transaction; then
// the mark. None when a table is missing (its export has not made it yet)
// or the domain names no table.
[[nodiscard]] Result<std::optional<std::string>> ensure_export_domain_counted(storage::Connection& db,
                                                                             const ExportDomain& domain);

// The exports of one request for one holder.
class ExportPass {
public:
    ExportPass(storage::Connection& db, std::string holder) : m_db(db), m_holder(std::move(holder)) {}

    // Runs `run` unless the domain is unchanged since this holder's last
    // committed run of it; after a run, takes the domain's mark for
    // committed().
    template <class F>
    Result<void> step(const ExportDomain& domain, F&& run) {
        if (TRY(unchanged(domain))) return {};
        TRY(run());
        return taken(domain);
    }
    // Runs `run` whatever the mark says (an export asked for in full), and
    // takes the domain's mark after it for committed() all the same.
    template <class F>
    Result<void> always(const ExportDomain& domain, F&& run) {
        TRY(run());
        return taken(domain);
    }

    // Outside a transaction: whether each of `domains` is unchanged since
    // this holder's last committed run of it, read in one read transaction
    // (no write lock). The counts read here are not kept for the write
    // transactions that follow, each of which reads them again.
    Result<std::vector<bool>> settled(std::span<const ExportDomain> domains);
    // After the request's commit: the marks taken become the ones the next
    // requests compare with.
    void committed();

    // How many exports this pass skipped.
    std::size_t skipped() const { return m_skipped; }

    // Forgets every remembered mark (sign-out, an account switch, tests).
    static void forget_all() noexcept;

private:
    // The counter rows and schema version as this pass last read them.
    struct Counts {
        std::int64_t schema = 0;
        std::vector<std::pair<std::string, std::int64_t>> rows;  // domain, changes
        std::int64_t read_at_changes = 0;
    };

    Result<bool> unchanged(const ExportDomain& domain);
    Result<void> taken(const ExportDomain& domain);
    Result<std::optional<std::string>> current_mark(const ExportDomain& domain);

    storage::Connection& m_db;
    std::string m_holder;
    // None until read, and when the counter table is missing.
    std::optional<Counts> m_counts;
    bool m_counts_read = false;
    std::vector<std::pair<std::string, std::string>> m_taken;  // domain, mark
    std::size_t m_skipped = 0;
};

}  // namespace talix::ondova::listener
