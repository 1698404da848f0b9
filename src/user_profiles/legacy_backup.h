// The pre-migration backup gate of the workspace initialisation: before any
// schema statement runs on an existing workspace database, an immutable,
// verified copy of it must exist. The first call makes that copy
// ("system/legacy-backups/account-authority-v1/talix.db.sqlite3") with a
// receipt beside it; every later call proves the pair again, and a
// process-wide cache keeps repeated calls down to a few file-status reads.
// A receipt, once written, is never rewritten. Any thread.
//
// Lock order: the verification cache lock is a leaf, held only for a lookup
// or an insertion; the copy and the proof run outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::legacy_backup {

// The sentence every failure of the gate begins with.
inline constexpr const char* BACKUP_NOT_PROVEN_PREFIX =
    "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: ";
inline constexpr std::string_view RECEIPT_MISMATCH = "the immutable pre-migration backup does not match its receipt";
inline constexpr std::string_view SNAPSHOT_MISSING =
    "the immutable backup receipt exists but its SQLite snapshot is missing";
inline constexpr std::string_view RECEIPT_ID_PREFIX = "legacy-backup.account-authority-v1.";

struct LegacyBackupReceipt {
    std::int64_t version = 1;
    std::string receipt_id;
    std::string status = "complete";
    std::string source_database = "system/talix.db";
    std::string backup_file = "talix.db.sqlite3";
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::string sqlite_integrity;
    std::string captured_at;

    friend bool operator==(const LegacyBackupReceipt&, const LegacyBackupReceipt&) = default;
};

struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct CachedVerification {
    LegacyBackupReceipt receipt;
    FileTime backup_modified;
    FileTime receipt_modified;
    std::uint64_t receipt_size = 0;
};

// Workspaces whose backup was proven in this process, by root path (compared
// as paths, not canonicalised). Its own type so that tests can start from an
// empty cache as a new process would; the process uses verification_cache().
class VerificationCache {
public:
    VerificationCache() = default;
    VerificationCache(const VerificationCache&) = delete;
    VerificationCache& operator=(const VerificationCache&) = delete;

    PoisonableMutex& lock() { return m_lock; }
    // Guarded by lock().
    std::map<std::filesystem::path, CachedVerification>& entries() { return m_entries; }

private:
    PoisonableMutex m_lock;
    std::map<std::filesystem::path, CachedVerification> m_entries;
};

// VERIFIED_WORKSPACES of this process.
VerificationCache& verification_cache();

// <root>/system/legacy-backups/account-authority-v1
std::filesystem::path backup_folder(const std::filesystem::path& root);

// None when <root>/system/talix.db does not exist (nothing is created
// then); a path there that is not a regular file (a folder, a symbolic
// link) fails with "the workspace database is not a regular file"; otherwise the proven receipt, making the snapshot and its
// receipt first when neither exists. Every failure is BACKUP_NOT_PROVEN_PREFIX
// followed by the failed step's detail; the live database is never written.
[[nodiscard]] Result<std::optional<LegacyBackupReceipt>> ensure_pre_migration_backup(
    const std::filesystem::path& root, VerificationCache& cache);
[[nodiscard]] Result<std::optional<LegacyBackupReceipt>> ensure_pre_migration_backup(
    const std::filesystem::path& root);

// The receipt file's text: the nine keys in order, pretty-printed, one line
// feed after the closing brace.
[[nodiscard]] Result<std::string> encode_receipt(const LegacyBackupReceipt& receipt);

// Reads a receipt file's text: an object holding each of the nine keys once
// with its type ("version" a signed and "byteLength" an unsigned 64-bit
// integer, the rest text); other keys are ignored. The error is the parser's
// own detail, without the prefix.
[[nodiscard]] Result<LegacyBackupReceipt> parse_receipt(std::string_view text);

}  // namespace talix::legacy_backup
