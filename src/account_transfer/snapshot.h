// The safety snapshot taken before a transfer moves anything: an online
// backup of each database the transfer touches, integrity-checked, hashed
// and durably flushed, with fingerprints of every table the transfer leaves
// alone, described by manifest.json; kept 30 days. The caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::snapshot {

using Clock = std::chrono::system_clock;
inline constexpr std::int64_t RETENTION_SECONDS = 2592000;

struct SnapshotEntry {
    std::string path;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct TableFingerprint {
    std::string database;
    std::string table;
    std::int64_t rows = 0;
    std::string digest;
    friend bool operator==(const TableFingerprint&, const TableFingerprint&) = default;
};

struct SnapshotManifest {
    std::string snapshot_id;
    std::string created_at;
    std::string retain_until;
    std::vector<SnapshotEntry> entries;
    std::vector<TableFingerprint> guarded_tables;
    friend bool operator==(const SnapshotManifest&, const SnapshotManifest&) = default;
};

[[nodiscard]] json::Ordered to_json(const SnapshotManifest& manifest);
// Required keys, no repeats, unknown keys ignored; a missing guardedTables
// is an empty list.
[[nodiscard]] Result<SnapshotManifest> read_manifest(std::string_view text);

// 6 to 64 bytes, "snap-" first, then only '-', ASCII digits and letters.
[[nodiscard]] bool valid_snapshot_id(std::string_view id);
[[nodiscard]] Result<std::filesystem::path> snapshot_dir(const std::filesystem::path& snapshots, std::string_view id);
[[nodiscard]] std::string rfc3339(Clock::time_point time);

[[nodiscard]] Result<SnapshotManifest> take(const std::filesystem::path& snapshots,
                                            const std::filesystem::path& workspace,
                                            const std::vector<std::filesystem::path>& databases, Clock::time_point now);
[[nodiscard]] Result<SnapshotManifest> build(const std::filesystem::path& folder,
                                             const std::filesystem::path& workspace,
                                             const std::vector<std::filesystem::path>& databases,
                                             std::string_view id, Clock::time_point now);

// Hands every kept snapshot's copy of the database at `path` (relative to
// the workspace root, as the manifests name it) to `rewrite`, which changes
// the copy in place and says whether it did; the copy's manifest entry (size
// and hash) and its guarded tables' fingerprints are then taken again, so a
// manifest keeps describing its files. A kill between the two is finished
// by the next call. Returns how many copies were changed; a folder whose
// manifest does not read as one is left alone.
[[nodiscard]] Result<std::size_t> rewrite_copies(const std::filesystem::path& snapshots, std::string_view path,
                                                 const std::function<Result<bool>(const std::filesystem::path&)>& rewrite);

[[nodiscard]] Result<void> integrity_ok(storage::Connection& db);
struct TableDigest {
    std::int64_t rows = 0;
    std::string digest;
};
[[nodiscard]] Result<TableDigest> fingerprint_table(const std::filesystem::path& copy, std::string_view table);
[[nodiscard]] Result<std::vector<std::string>> other_table_names(storage::Connection& db,
                                                                 const std::vector<std::string>& known);

}  // namespace talix::account_transfer::snapshot
