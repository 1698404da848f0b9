// Memory leaving and entering the computer as a whole: the account's
// continuity events for the paired phone, signed one at a time with a key
// the caller supplies, records received as continuity events, and the
// portable node backup. The per-session steps take no lock of their own
// (the caller holds a gated session); the state operations run them under
// active-session access. Backup export and import hold both locks over their
// file work, so their commands run in the memory-backup lane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"
#include "memory/backup/format.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/hooks/continuity_event.h"
#include "memory/hooks/continuity_signing.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

inline constexpr std::string_view CONTINUITY_EVENT_UNAVAILABLE =
    "memory continuity event is unavailable or blocked by sync policy";
inline constexpr std::string_view CONTINUITY_OWNER_MISMATCH =
    "continuity memory account authority does not match the active authenticated owner";
inline constexpr std::string_view BACKUP_DESTINATION_REQUIRED = "Choose a destination for the TALIX Node backup.";
inline constexpr std::string_view BACKUP_FILE_REQUIRED = "Choose an TALIX Node backup to import.";
inline constexpr std::string_view BACKUP_ACCOUNT_CHANGED = "Account changed before the TALIX Node backup was written.";
inline constexpr std::string_view BACKUP_TOO_LARGE = "TALIX Node backups cannot exceed 50 MB.";

// Signs the account's continuity event `event_id` (one of the store's
// listed events) for the caller's place on its stream.
[[nodiscard]] Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event_for_session(
    MemoryCommandSession& session, std::string_view event_id, const hooks::MemoryContinuitySigningContext& context,
    std::string_view key_id, crypto::ByteView signing_key);

// Writes a record received from a trusted device, keeping its
// classification, when its provenance names the bound account.
[[nodiscard]] Result<types::MemoryWriteOutcome> import_continuity_record_for_session(MemoryCommandSession& session,
                                                                                     types::MemoryRecord record);

[[nodiscard]] Result<std::vector<hooks::MemoryContinuityEvent>> read_memory_continuity_events(
    MemoryCommandState& state);
[[nodiscard]] Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event(
    MemoryCommandState& state, std::string_view event_id, const hooks::MemoryContinuitySigningContext& context,
    std::string_view key_id, crypto::ByteView signing_key);

// Writes the backup into the folder `path` (or to the file `path` names).
// An empty path is refused before any lock. The session is held only to
// read the graph and, briefly, to see the account unchanged before the
// written file is renamed into place (BACKUP_ACCOUNT_CHANGED otherwise).
[[nodiscard]] Result<backup::PortableBackupExportResult> export_memory_node_backup(MemoryCommandState& state,
                                                                                  const std::string& path,
                                                                                  const std::string& app_version);
// Merges the backup at `path`. An empty path, and a file over the backup
// limit, are refused before any lock.
[[nodiscard]] Result<backup::PortableBackupImportSummary> import_memory_node_backup(MemoryCommandState& state,
                                                                                   const std::string& path);

}  // namespace talix::memory::commands
