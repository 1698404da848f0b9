// The Default Wiki's tables and write path on an account's memory database:
// current items, their immutable versions, the request receipts that make a
// mutation idempotent and the import bookkeeping of knowledge folders. The
// free functions take the store's connection; callers serialize use of it
// (the memory session lock), and the writes run inside with_immediate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/wiki/types.h"
#include "storage/sqlite.h"

namespace talix::memory::wiki {

// Creates the four tables and the revision index when missing.
[[nodiscard]] Result<void> ensure_schema(storage::Connection& db);

[[nodiscard]] Result<WikiSnapshot> load_snapshot(storage::Connection& db, std::string_view account_ref);
[[nodiscard]] Result<std::optional<WikiItem>> load_current(storage::Connection& db, std::string_view account_ref,
                                                           std::string_view item_id);

// Checks the mutation against the current item and writes its version; the
// content checks of a save come before the item-state checks.
[[nodiscard]] Result<void> apply_mutation(storage::Connection& db, std::string_view account_ref,
                                          const WikiMutation& mutation, std::string_view now);

// The cited version ids to store, or the refusal: a source cites nothing, at
// most 100 citations, each a non-deleting version of a source live now.
[[nodiscard]] Result<std::vector<std::string>> validate_source_refs(storage::Connection& db,
                                                                    std::string_view account_ref,
                                                                    const WikiMutation& mutation);

struct NewVersion {
    WikiKind kind = WikiKind::page;
    std::string title;
    std::string body;
    std::vector<std::string> source_version_ids;
    std::int64_t revision = 0;
    bool deleted = false;
};

// Inserts the version row and upserts the current item row.
[[nodiscard]] Result<void> persist_version(storage::Connection& db, std::string_view account_ref,
                                           std::string_view item_id, const NewVersion& version,
                                           std::string_view now);

// The nine item columns of a row: item_id, kind, title, body, revision,
// version_id, a time, deleted, source_version_ids_json.
struct ItemRow {
    std::string item_id;
    std::string kind;
    std::string title;
    std::string body;
    std::int64_t revision = 0;
    std::string version_id;
    std::string time;
    std::int64_t deleted = 0;
    std::string source_version_ids_json;
};
[[nodiscard]] ItemRow item_row(const storage::Statement& row);
[[nodiscard]] Result<WikiItem> item_from_row(ItemRow row);

// Runs `body()` (returning Result<T>) between BEGIN IMMEDIATE and COMMIT;
// any failure rolls back (its own failure ignored) and is returned.
template <class F>
auto with_immediate(storage::Connection& db, F&& body) -> std::invoke_result_t<F&> {
    using Out = std::invoke_result_t<F&>;
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return Out(Error(std::move(begun).error()));
    Out result = body();
    if (!result) {
        static_cast<void>(db.exec("ROLLBACK"));
        return result;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        static_cast<void>(db.exec("ROLLBACK"));
        return Out(Error(std::move(committed).error()));
    }
    return result;
}

// The reads the memory commands expose. Versions come newest first, at most
// 100; an id that breaks the wiki id rule fails before the database is used.
[[nodiscard]] Result<WikiSnapshot> read_default_wiki(ledger::MemoryStore& store, std::string_view account_ref);
[[nodiscard]] Result<std::vector<WikiItem>> read_wiki_versions(ledger::MemoryStore& store,
                                                               std::string_view account_ref,
                                                               std::string_view item_id);

}  // namespace talix::memory::wiki
