// Rollback of a transfer from its journal: the plan-table rows it inserted
// are deleted (one deferred transaction per database, only where the row
// still has the journaled hash) and the memory records it wrote are
// tombstoned (only with the transfer's marker and a revision no newer than
// journaled). Rows and records changed since are left and noted, each with
// the thing the owner knows it as. What a start derived from a removed row
// goes with it: a session's seal column set from a seal row, a sealed
// record's seal provenance. The caller's thread; running it again is
// harmless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::migrate {

struct InsertedRow {
    json::Value key;  // the array of key values
    std::string hash;
};

struct MemoryInsert {
    std::string memory_id;
    std::string source_memory_id;
    std::string marker;
    bool sensitive = false;
    std::int64_t revision = 1;
    // The projection of a removed wiki page: no marker or revision of its
    // own to check, and sealed or not as the record itself says.
    bool derived = false;
};

struct InsertedRows {
    std::map<std::string, std::vector<InsertedRow>> tables;
    std::vector<MemoryInsert> memory;
};

// One row or record left in place, as the owner knows it: several rows of
// one thing (a wiki page, its versions and its memory projection) share a
// `group`, so the thing is counted once. `title` is empty where the thing
// has none, or where it is sealed.
struct KeptEntry {
    std::string thing;  // "wiki page", "memory record", "sealed memory record", "plan", ...
    std::string title;
    std::string group;
};

struct DeletionResult {
    std::map<std::string, std::int64_t> counts;
    std::vector<std::string> notes;
    std::vector<KeptEntry> kept;  // one per note, in the notes' order
};

struct TombstoneResult {
    std::int64_t tombstoned = 0;
    std::vector<std::string> notes;
    std::vector<KeptEntry> kept;  // one per note, in the notes' order
};

[[nodiscard]] Result<InsertedRows> read_inserted_rows(const std::filesystem::path& journal);
// The same, over journal records already parsed.
[[nodiscard]] InsertedRows inserted_rows_from(const std::vector<json::Value>& records);
[[nodiscard]] Result<DeletionResult> delete_inserted_rows(const std::filesystem::path& workspace,
                                                          std::string_view destination, const InsertedRows& rows);
[[nodiscard]] Result<void> delete_rows_in_database(const std::filesystem::path& database, std::string_view destination,
                                                   const std::vector<std::string_view>& tables,
                                                   const InsertedRows& rows, std::map<std::string, std::int64_t>& counts,
                                                   std::vector<std::string>& notes,
                                                   std::vector<KeptEntry>* kept = nullptr);
// Tombstones the journaled memory records, and the wiki projection of every
// journaled wiki page that is no longer at the destination: a projection is
// derived from its page, and one the program wrote itself (after a restart,
// before the transfer's own projection step) carries no journal line.
[[nodiscard]] Result<TombstoneResult> tombstone_memory_inserts(const std::filesystem::path& workspace,
                                                               std::string_view destination,
                                                               const CipherProvider& ciphers,
                                                               const InsertedRows& rows);

}  // namespace talix::account_transfer::migrate
