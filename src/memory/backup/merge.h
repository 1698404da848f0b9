// The portable backup import: the file's size is checked on its metadata
// before anything is read, the text decoded and validated, and the graph
// merged into the account's ledger, newer wins: each node one record version
// (profile facts matched by their normalised key), each edge one upsert of
// the node-edge table. Not one transaction: the writes are committed in
// groups of 100 nodes or 500 edges, each record write in its own savepoint,
// and a failure keeps everything before it. A node the ledger would refuse,
// or a write it did not apply, counts as skipped, so a hostile file still
// merges to the end with exact counts.
// Runs on the caller's thread, which holds the store.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/backup/format.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/store.h"

namespace talix::memory::backup {

// Who imports, from the signed-in memory session.
struct PortableBackupImportPrincipal {
    std::string_view account_ref;
    std::string_view device_id;
    std::string_view runtime_id;  // not used by the merge
    std::string_view agent_id;
};

// A node's or edge's payload as an object marked as imported (a non-object
// becomes {"value": payload}); a profile fact keeps its own provenance text
// (also copied to "originalProvenance"), and one without any reads "import".
[[nodiscard]] json::Value tagged_import_payload(const json::Value& payload, bool profile_fact);

// A node or edge dated (created or updated) more than five minutes after
// `now_millis` (the system clock when absent) is skipped and counted in
// futureDatedSkippedCount: merged, it would make every later statement look
// older than it.
[[nodiscard]] Result<PortableBackupImportSummary> merge_portable_backup(
    ledger::MemoryStore& store, const PortableBackupEnvelope& envelope, const PortableBackupImportPrincipal& principal,
    const cipher::MemoryFieldCipher* cipher, std::optional<std::int64_t> now_millis = std::nullopt);

// Size gate (52,428,800 bytes pass), read, decode and merge. An
// operating-system failure is its own description, unprefixed.
[[nodiscard]] Result<PortableBackupImportSummary> import_portable_backup_file(
    ledger::MemoryStore& store, const std::string& path, const PortableBackupImportPrincipal& principal,
    const cipher::MemoryFieldCipher* cipher);

}  // namespace talix::memory::backup
