// The catalog's tables in the shared workspace database, their one-time
// sensitivity upgrade, and the append-only receipt journal. Every function
// runs on the caller's connection (and inside the caller's transaction when
// there is one); any thread that owns the connection. Workspace
// initialisation calls initialize_schema on its own thread and connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog {

// Creates the nine tables, two indexes and six triggers when missing and
// moves an older per-skill `skill_sensitivity` to its per-digest form in one
// transaction. Idempotent.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

// Appends one receipt (random UUID, current time).
[[nodiscard]] Result<void> receipt(storage::Connection& db, std::string_view owner, std::string_view kind,
                                   std::string_view item_id, const std::optional<std::string>& digest,
                                   std::string_view actor, std::string_view detail);

// Appends a receipt with actor "talix" unless one with the same owner, kind,
// item, detail and digest (absent and empty alike) exists.
[[nodiscard]] Result<void> import_receipt_once(storage::Connection& db, std::string_view owner, std::string_view kind,
                                               std::string_view item_id, const std::optional<std::string>& digest,
                                               std::string_view detail);

// A transaction begun with plain BEGIN (deferred): it takes the write lock
// at its first write, so two writers that both read first are settled by
// SQLite (one waits or fails busy). Rolled back on destruction unless
// committed. The connection must outlive it.
class DeferredTransaction {
public:
    [[nodiscard]] static Result<DeferredTransaction> begin(storage::Connection& db);
    DeferredTransaction(DeferredTransaction&& other) noexcept;
    DeferredTransaction& operator=(DeferredTransaction&&) = delete;
    ~DeferredTransaction();
    [[nodiscard]] Result<void> commit();

private:
    explicit DeferredTransaction(storage::Connection& db) : m_db(&db) {}
    storage::Connection* m_db;
};

}  // namespace talix::skills_catalog
