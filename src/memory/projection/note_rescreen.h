// Notes a folder import filed before the credential rules last grew went in
// as the older rules let them: a note holding a credential those rules did
// not know is stored whole. Once per rule set, an account's imported notes
// are screened again and the credentials the current rules find are taken
// out of the copies derived from them: a new wiki version through the
// wiki's write path, its projection (a sealed record holding the user's
// text), the projected record's earlier revisions and the search index. The
// note's own versions are never rewritten.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/projection/projection.h"

namespace talix::memory::projection {

// The key of the rule set's mark in memory_node_runtime_state.
inline constexpr std::string_view IMPORTED_NOTES_MARK_KEY = "talix.redaction.imported_notes";

// The name the screening counts its notes under (step_progress).
inline constexpr std::string_view NOTE_RESCREEN_STEP = "notes_rescreen";

// Does nothing when the mark names the current rule set; otherwise rewrites
// every imported note of the database (of any account reference in it) that
// the rules change and sets the mark, all in one immediate transaction.
// Returns how many notes were rewritten.
// A pass that rewrote notes ends with ledger::checkpoint_after_rewrite, so
// neither the main file nor the log keeps the pages as they were.
[[nodiscard]] Result<std::size_t> rescreen_imported_notes(ledger::MemoryStore& store,
                                                         const WikiProjection& projection, std::string_view now);

// The same pass over a kept copy of a memory database (a transfer's safety
// snapshot), which must stay one file in its own journal mode: nothing is
// written to a copy whose mark names the current rules; any other is
// brought to the current schema, screened, marked and returned to one file.
// True when the copy was changed.
[[nodiscard]] Result<bool> rescreen_database_copy(const std::filesystem::path& copy,
                                                  const WikiProjection& projection, std::string_view now);

// Whether the database holds any imported note (a folder import's item),
// which rescreen_imported_notes would read again. Reads only.
[[nodiscard]] Result<bool> imported_notes_present(ledger::MemoryStore& store);

}  // namespace talix::memory::projection
