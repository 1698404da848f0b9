// The portable memory backup document ("talix-node-backup.json"): the
// standard records of one account's memory graph as nodes, the graph edges
// and the pinned identity, plus the two result records of the export and
// import commands. Records, their JSON tables, the millisecond time
// conversions and the derived edge id. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::memory::backup {

inline constexpr std::string_view BACKUP_SCHEMA_ID = "com.corvantis.ondova.talix-node-backup/v1";
inline constexpr std::uint32_t BACKUP_FORMAT_VERSION = 1;
inline constexpr std::string_view DEFAULT_BACKUP_FILE_NAME = "talix-node-backup.json";
inline constexpr std::uint64_t MAX_BACKUP_FILE_BYTES = 52'428'800;  // 50 MiB
inline constexpr std::int64_t EXPORTED_NODE_SCHEMA_VERSION = 2;
inline constexpr std::string_view PINNED_IDENTITY_KEY = "preferred_name";
inline constexpr std::string_view PROFILE_FACT_NODE_TYPE = "ProfileFact";

inline constexpr std::string_view EXPORT_INVALID_TIMESTAMP = "TALIX Node contains an invalid timestamp.";
// How far after the import an item's time may lie (clock drift between
// devices); later items are not merged.
inline constexpr std::int64_t IMPORT_FUTURE_TOLERANCE_MILLIS = 5 * 60 * 1000;

inline constexpr std::string_view IMPORT_INVALID_TIMESTAMP = "TALIX Node backup contains an invalid timestamp.";

struct PortableBackupCounts {
    std::uint64_t fact_count = 0;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint64_t sensitive_skipped_count = 0;  // absent reads as 0

    friend bool operator==(const PortableBackupCounts&, const PortableBackupCounts&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupCounts*);

struct PortableBackupNode {
    std::string node_id;
    std::string node_type;
    std::string label;
    json::Value payload;  // any value, null included
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t schema_version = 0;
    // The record's body, tags and links. Files written before these members
    // existed lack them (the import then falls back to the label and the
    // value), and older readers skip them.
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::string>> links;

    friend bool operator==(const PortableBackupNode&, const PortableBackupNode&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupNode*);

struct PortableBackupEdge {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    json::Value payload;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t schema_version = 0;

    friend bool operator==(const PortableBackupEdge&, const PortableBackupEdge&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupEdge*);

struct PortablePinnedIdentity {
    std::string node_id;
    std::string key;
    std::string value;
    std::string scope;
    std::string source_agent;
    std::string provenance;
    std::string confidence;
    std::int64_t updated_at = 0;

    friend bool operator==(const PortablePinnedIdentity&, const PortablePinnedIdentity&) = default;
};
const dispatcher::RecordTable& record_table(const PortablePinnedIdentity*);

struct PortableBackupPayload {
    std::vector<PortableBackupNode> nodes;
    std::vector<PortableBackupEdge> edges;
    std::optional<PortablePinnedIdentity> pinned_identity;  // absent and null read alike

    friend bool operator==(const PortableBackupPayload&, const PortableBackupPayload&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupPayload*);

struct PortableBackupEnvelope {
    std::string schema;
    std::uint64_t format_version = 0;  // an unsigned 32-bit value; the reader refuses more
    std::string app_version;
    std::int64_t exported_at = 0;
    PortableBackupCounts counts;
    PortableBackupPayload payload;

    friend bool operator==(const PortableBackupEnvelope&, const PortableBackupEnvelope&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupEnvelope*);

struct PortableBackupExportResult {
    std::string path;
    std::string file_name;
    PortableBackupCounts counts;
    std::int64_t exported_at = 0;
    std::uint64_t size_bytes = 0;

    friend bool operator==(const PortableBackupExportResult&, const PortableBackupExportResult&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupExportResult*);

struct PortableBackupImportSummary {
    std::uint64_t nodes_added = 0;
    std::uint64_t nodes_updated = 0;
    std::uint64_t nodes_skipped = 0;
    std::uint64_t edges_added = 0;
    std::uint64_t edges_updated = 0;
    std::uint64_t edges_skipped = 0;
    std::uint64_t sensitive_skipped_count = 0;
    // Nodes and edges (also counted as skipped) dated more than five minutes
    // after the import: a device whose clock ran ahead.
    std::uint64_t future_dated_skipped_count = 0;

    friend bool operator==(const PortableBackupImportSummary&, const PortableBackupImportSummary&) = default;
};
const dispatcher::RecordTable& record_table(const PortableBackupImportSummary*);

// Milliseconds since the epoch of an RFC 3339 time with any offset and an
// optional fraction (truncated to the millisecond); "TALIX Node contains an
// invalid timestamp." for anything else.
[[nodiscard]] Result<std::int64_t> timestamp_millis(std::string_view text);

// The RFC 3339 UTC text of a millisecond time with three fractional digits
// and "Z" (2026-01-02T03:04:05.006Z); none outside the years 0000 to 9999.
[[nodiscard]] std::optional<std::string> millis_to_utc_text(std::int64_t millis);

// SHA-256 of edgeType ":" fromNodeId ":" toNodeId, taken as stored, in 64
// lower-case hex digits.
[[nodiscard]] std::string derived_edge_id(std::string_view edge_type, std::string_view from_node_id,
                                          std::string_view to_node_id);

}  // namespace talix::memory::backup
