// The catalog's six JSON records: SkillManifest, ManifestFile, RuleManifest
// (what is stored and hashed), SkillFile, SkillSubmission and RuleSubmission
// (what is submitted). One strict reader and one compact writer per record:
// the reader takes the object form (keys exact, unknown and repeated keys
// refused) or the positional form (every field by position, no more, no
// less); the writer puts every key in declared order with null for absent
// values and [] for empty lists, with the escape set every digest depends
// on. Errors read from text end with " at line <l> column <c>". Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::skills_catalog {

struct ManifestFile {
    std::string path;
    std::string sha256;
    bool operator==(const ManifestFile&) const = default;
};

struct SkillManifest {
    std::string schema;
    std::string id;
    std::string version;
    std::string title;
    std::string content_digest;
    std::string description;
    std::string author;
    std::string source_kind;
    std::optional<std::string> source_url;
    std::optional<std::string> pinned_commit;
    std::optional<std::string> license;
    std::string trigger;
    std::vector<std::string> target_runtimes;
    std::vector<std::string> required_tools;
    std::vector<std::string> capabilities;
    std::optional<std::string> sandbox;
    json::Value review_evidence;  // null when absent
    std::vector<ManifestFile> files;
    bool operator==(const SkillManifest&) const = default;
};

struct RuleManifest {
    std::string schema;
    std::string id;
    std::string title;
    std::string scope;
    std::string body_digest;
    std::optional<std::string> project_id;
    std::optional<std::string> source_pointer;
    std::int64_t priority = 0;
    std::string classification;
    bool operator==(const RuleManifest&) const = default;
};

struct SkillFile {
    std::string path;
    std::string content;
    bool operator==(const SkillFile&) const = default;
};

struct SkillSubmission {
    SkillManifest manifest;
    std::vector<SkillFile> files;
    bool operator==(const SkillSubmission&) const = default;
};

struct RuleSubmission {
    RuleManifest manifest;
    std::string body;
    bool operator==(const RuleSubmission&) const = default;
};

const dispatcher::RecordTable& record_table(const ManifestFile*);
const dispatcher::RecordTable& record_table(const SkillManifest*);
const dispatcher::RecordTable& record_table(const RuleManifest*);
const dispatcher::RecordTable& record_table(const SkillFile*);
const dispatcher::RecordTable& record_table(const SkillSubmission*);
const dispatcher::RecordTable& record_table(const RuleSubmission*);

// Readers of JSON text: the whole text is the one record (or list), with
// nothing but white space around it.
[[nodiscard]] Result<SkillManifest> read_skill_manifest(std::string_view text);
[[nodiscard]] Result<RuleManifest> read_rule_manifest(std::string_view text);
[[nodiscard]] Result<std::vector<ManifestFile>> read_manifest_files(std::string_view text);

// Readers of an already parsed value (a repeated key has collapsed there);
// errors carry no position.
template <class T>
[[nodiscard]] Result<T> read_record_value(const json::Value& value);

// The compact written form (fails only for text that is not valid UTF-8).
[[nodiscard]] Result<std::string> write_skill_manifest(const SkillManifest& manifest);
[[nodiscard]] Result<std::string> write_rule_manifest(const RuleManifest& manifest);
[[nodiscard]] Result<std::string> write_rule_submission(const RuleSubmission& submission);
[[nodiscard]] Result<std::string> write_manifest_files(const std::vector<ManifestFile>& files);
// The same record as a JSON value (keys in byte order).
[[nodiscard]] json::Value skill_manifest_value(const SkillManifest& manifest);

}  // namespace talix::skills_catalog
