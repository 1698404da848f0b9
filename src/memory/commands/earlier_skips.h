// Notes an earlier version left out of a folder import as holding a
// credential were kept nowhere but in that import's report; what it did
// store is the folder's root on every note it filed. This version imports
// such notes sealed, so once per account it looks at each folder the
// account imported from, counts without writing what an add import would
// file now, and keeps the finding as an offer: one line in the import view,
// whose action runs the add import of that folder. Any thread; the commands
// run in the dispatcher's knowledge-import lane, after and before imports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "memory/commands/state.h"
#include "memory/ledger/store.h"

namespace talix::memory::commands {

// The key of the finding in memory_node_runtime_state: absent until the
// folders were counted; then {"folders": [{"notes", "sourceRoot"}...]},
// "notes" null for a folder that was gone when they were counted.
inline constexpr std::string_view EARLIER_SKIPS_KEY = "talix.import.earlier_skips";

// {"accountRef", "folders": [{"notes", "present", "sourceRoot"}...]} of the
// signed-in account: counted (folder walks with no lock held, then reads)
// and kept on its first call, read back on every later one; "present" says
// whether the folder is there now.
[[nodiscard]] Result<json::Value> read_earlier_import_skips(MemoryCommandState& state);

// The add import of `path` for the offer of `source_root`: the same folder,
// or the one the user picked when it was gone, of which only the notes the
// earlier import did not file are added. The import's report; the offer
// goes once the import is committed.
[[nodiscard]] Result<json::Value> import_earlier_skipped_notes(MemoryCommandState& state,
                                                               const std::string& account_ref,
                                                               const std::string& source_root,
                                                               const std::string& path);

// Drops the offers of `roots` from the kept finding; nothing when there is
// none. One immediate transaction.
[[nodiscard]] Result<void> forget_earlier_skip_offers(ledger::MemoryStore& store,
                                                      const std::vector<std::string>& roots);

}  // namespace talix::memory::commands
