// The artifact record, its content blocks and provenance, their JSON form and
// the record's content hash, with the small helpers every part of the store
// shares (owner reference check, the store's millisecond clock, SHA-256 text).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::artifacts {

enum class ArtifactKind {
    file,
    document,
    attachment,
    generated_artifact,
    project_file,
    image,
    code_export,
    receipt,
    task_output,
};
const dispatcher::EnumTable& enum_table(const ArtifactKind*);

struct ArtifactBlock {
    std::string block_id{};
    std::string kind{};
    std::string text{};
    bool checked = false;
    std::map<std::string, std::string> attributes{};
    friend bool operator==(const ArtifactBlock&, const ArtifactBlock&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactBlock*);

struct ArtifactProvenance {
    std::string source_kind{};
    std::optional<std::string> source_id{};
    std::vector<std::string> source_message_ids{};
    json::Value metadata{};  // any value; null when absent
    friend bool operator==(const ArtifactProvenance&, const ArtifactProvenance&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactProvenance*);

inline constexpr std::string_view CLEAN = "clean";
inline constexpr std::string_view CONFLICTED = "conflicted";

struct ArtifactRecord {
    std::string artifact_id{};
    std::optional<std::string> owner_account_ref{};
    ArtifactKind kind = ArtifactKind::file;
    std::string title{};
    std::optional<std::string> project_id{};
    std::vector<std::string> tags{};
    std::optional<std::string> document_type{};
    std::vector<ArtifactBlock> blocks{};
    ArtifactProvenance provenance{};
    std::optional<std::string> authoring_agent_id{};
    std::optional<std::string> local_path{};
    std::optional<std::string> blob_id{};
    std::string content_hash{};
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string conflict_state{CLEAN};
    std::string created_at{};
    std::string updated_at{};
    friend bool operator==(const ArtifactRecord&, const ArtifactRecord&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactRecord*);

inline constexpr std::string_view INVALID_ACCOUNT_REF = "artifact owner account ref is invalid";

// "clean", the default of a record's conflictState.
[[nodiscard]] std::string clean_conflict_state();

// The 11 members of a record that its content hash covers.
[[nodiscard]] json::Value artifact_content_hash_material(const ArtifactRecord& record);
// SHA-256 (64 lower-case hex digits) of the canonical text of the material.
[[nodiscard]] Result<std::string> record_hash(const ArtifactRecord& record);

// A copy whose objects have their members in key order at every depth.
[[nodiscard]] json::Value canonical_json_value(const json::Value& value);

// "account." and 1 to 19 ASCII digits, the first not 0.
[[nodiscard]] Result<void> validate_account_ref(std::string_view text);

// UTC now as 2026-01-02T03:04:05.678Z (milliseconds truncated).
[[nodiscard]] std::string now_rfc3339();

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// JSON forms: the record as compact text in declaration order, and back.
[[nodiscard]] Result<std::string> record_to_json(const ArtifactRecord& record);
[[nodiscard]] Result<ArtifactRecord> record_from_json(std::string_view text);
[[nodiscard]] Result<ArtifactRecord> record_from_value(const json::Value& value);

}  // namespace talix::artifacts
