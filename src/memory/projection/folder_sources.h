// The markdown of one knowledge folder scan filed as Default Wiki source
// items, beside the wiki's own mutation: each source created, brought up to
// date, left unchanged, preserved or reported as a conflict, with the wiki
// version each import wrote recorded so a later import can tell its own
// writes from the user's. One BEGIN IMMEDIATE for the whole call; the ledger
// projection of each write runs in the store's nested frame inside it.
// The caller holds the memory session lock; the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/projection/projection.h"

namespace talix::memory::projection {

inline constexpr std::size_t MAX_CONFLICT_PATHS = 50;

// "import." and the hex SHA-256 of "<source root>:<relative path>".
[[nodiscard]] std::string folder_source_item_id(std::string_view source_root, std::string_view relative_path);

// Files `sources` (the scan's, sorted) under `source_root`. With `sync`
// false existing items are never touched; with it true the items only the
// import wrote are updated. Returns {"accountRef", "conflictPaths",
// "conflicts", "imported", "preserved", "sourceRoot", "unchanged",
// "updated"}; any failure rolls the whole call back and returns its text.
[[nodiscard]] Result<json::Value> import_folder_sources_mode(ledger::MemoryStore& store,
                                                             const WikiProjection& projection,
                                                             std::string_view account_ref,
                                                             std::vector<folder_import::ImportedSource> sources,
                                                             std::string_view source_root, std::string_view now,
                                                             bool sync);

// Whether an add import under `source_root` would create the item of
// `relative_path`: no wiki item (live or deleted) has its id. Reads only; a
// database that never held the wiki has none.
[[nodiscard]] Result<bool> folder_source_absent(ledger::MemoryStore& store, std::string_view account_ref,
                                                std::string_view source_root, std::string_view relative_path);

// How many of `sources` an add import under `source_root` would create:
// those with no wiki item (live or deleted) of their id. Reads only; a
// database that never held the wiki has none.
[[nodiscard]] Result<std::uint64_t> count_absent_folder_sources(
    ledger::MemoryStore& store, std::string_view account_ref,
    const std::vector<folder_import::ImportedSource>& sources, std::string_view source_root);

}  // namespace talix::memory::projection
