// The portable backup export: every live standard record of the account as
// a node, every graph edge that touches no left-out record, and the pinned
// preferred name, validated, encoded and written over the destination file
// by staging a sibling, syncing it and renaming it into place (mode 0600), so
// a crash or a full disk never destroys the previous backup. Reads the store
// only; runs on the caller's thread, which holds the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/backup/format.h"
#include "memory/ledger/store.h"

namespace talix::memory::backup {

// Edges are read in keyset pages of this many rows, newest first.
inline constexpr std::size_t EDGE_PAGE_ROWS = 500;

// The node type of a record's data "type" or, failing that, its kind.
[[nodiscard]] std::string portable_node_type(const types::MemoryRecord& record);

// The validated envelope of the account's graph at `exported_at`.
[[nodiscard]] Result<PortableBackupEnvelope> export_portable_backup(ledger::MemoryStore& store,
                                                                    std::string_view app_version,
                                                                    std::int64_t exported_at);

// The encoded document of the account's graph, read from the store: the
// part of an export that needs the account's session.
struct EncodedPortableBackup {
    std::string bytes;
    PortableBackupCounts counts;
    std::int64_t exported_at = 0;
};
[[nodiscard]] Result<EncodedPortableBackup> encode_portable_backup_for_export(ledger::MemoryStore& store,
                                                                             std::string_view app_version,
                                                                             std::int64_t exported_at);

// The file work, which needs no session: refuses a document over the size a
// backup may have, writes and syncs it beside the destination (a folder
// gets "talix-node-backup.json"), then runs `before_publish` (empty: none)
// and, when it passes, renames the file into place; on any failure the
// staged file is removed and the previous backup stays.
[[nodiscard]] Result<PortableBackupExportResult> write_portable_backup_file(
    const std::string& path, const EncodedPortableBackup& encoded, const std::function<Result<void>()>& before_publish);

// Builds, encodes and writes the document to `path` (an empty path: "Choose a
// destination for the TALIX Node backup."), or as "talix-node-backup.json"
// into `path` when it names a folder; missing folders are not created.
// An operating-system failure is its own description, unprefixed.
[[nodiscard]] Result<PortableBackupExportResult> export_portable_backup_file(ledger::MemoryStore& store,
                                                                             const std::string& path,
                                                                             std::string_view app_version,
                                                                             std::int64_t exported_at);

}  // namespace talix::memory::backup
