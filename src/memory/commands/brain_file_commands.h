// The brain file commands of the facade: writing one record's brain file
// for the signed-in account, the status of a brain file path, the record an
// editor opens, and the rewrite that sealing and unsealing run while they
// still hold the session. The workspace root is resolved before any lock.
// Any thread; the write runs in the brain-files lane, the status on the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/brain_files/brain_files.h"
#include "memory/brain_files/editor.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/types/record.h"

namespace talix::memory::commands {

inline constexpr std::string_view BRAIN_FILE_ACCOUNT_CHANGED =
    "Account changed before the brain file was written; refresh and retry.";

// Writes the record's brain file when `account_ref` is, byte for byte, the
// bound account. A record the ledger does not hold fails with
// "memory <id> was not found".
[[nodiscard]] Result<brain_files::BrainFileMaterialization> materialize_brain_file(MemoryCommandState& state,
                                                                                  const std::string& account_ref,
                                                                                  const std::string& memory_id);

// The status of the brain file at `path` (trimmed); takes no lock and
// answers whoever is signed in: the status check keeps paths inside the
// workspace.
[[nodiscard]] Result<brain_files::BrainFileStatus> read_brain_file_status(const std::string& path);

// The record as stored (a sealed record stays sealed), for opening it in
// the editor.
[[nodiscard]] Result<types::MemoryRecord> record_for_editor_open(MemoryCommandState& state,
                                                                 std::string_view memory_id);

// Opens `path` (at `line`, 1 when absent) in the editor when it lies inside
// the initialised workspace; a path outside it opens only when it is the
// verified original source file of the record `memory_id` names (a blank
// id counts as none), else the workspace check's sentence is the answer.
[[nodiscard]] Result<brain_files::EditorOpenOutcome> open_in_editor(MemoryCommandState& state,
                                                                   const std::string& path,
                                                                   std::optional<std::uint32_t> line,
                                                                   const std::optional<std::string>& memory_id);
// As above through `launcher`.
[[nodiscard]] Result<brain_files::EditorOpenOutcome> open_in_editor_with_launcher(
    MemoryCommandState& state, const brain_files::EditorLauncher& launcher, const std::string& path,
    std::optional<std::uint32_t> line, const std::optional<std::string>& memory_id);

// Rewrites the record's brain file under the session's account; the caller
// holds the session.
[[nodiscard]] Result<void> rematerialize_brain_file_for_session(MemoryCommandSession& session,
                                                                const types::MemoryRecord& record);
// As above, and then removes the file `earlier` (the same record before a
// seal or unseal moved it to another section) was written to, so a sealed
// record's content does not stay on disk in its old brain file.
[[nodiscard]] Result<void> rematerialize_brain_file_for_session(MemoryCommandSession& session,
                                                                const types::MemoryRecord& record,
                                                                const types::MemoryRecord& earlier);

}  // namespace talix::memory::commands
