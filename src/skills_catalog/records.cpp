#include "skills_catalog/records.h"

#include "dispatcher/record_stream.h"

namespace talix::skills_catalog {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const ManifestFile*) {
    using R = ManifestFile;
    static constexpr FieldRow FIELDS[] = {field<&R::path>("path", Presence::required),
                                          field<&R::sha256>("sha256", Presence::required)};
    static constexpr RecordTable TABLE{"ManifestFile", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const SkillManifest*) {
    using R = SkillManifest;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema>("schema", Presence::required),
        field<&R::id>("id", Presence::required),
        field<&R::version>("version", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::content_digest>("contentDigest", Presence::required),
        field<&R::description>("description", Presence::required),
        field<&R::author>("author", Presence::required),
        field<&R::source_kind>("sourceKind", Presence::required),
        field<&R::source_url>("sourceUrl", Presence::optional),
        field<&R::pinned_commit>("pinnedCommit", Presence::optional),
        field<&R::license>("license", Presence::optional),
        field<&R::trigger>("trigger", Presence::required),
        field<&R::target_runtimes>("targetRuntimes", Presence::defaulted),
        field<&R::required_tools>("requiredTools", Presence::defaulted),
        field<&R::capabilities>("capabilities", Presence::defaulted),
        field<&R::sandbox>("sandbox", Presence::optional),
        field<&R::review_evidence>("reviewEvidence", Presence::optional),
        field<&R::files>("files", Presence::required),
    };
    static constexpr RecordTable TABLE{"SkillManifest", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const RuleManifest*) {
    using R = RuleManifest;
    static constexpr FieldRow FIELDS[] = {
        field<&R::schema>("schema", Presence::required),
        field<&R::id>("id", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::scope>("scope", Presence::required),
        field<&R::body_digest>("bodyDigest", Presence::required),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::source_pointer>("sourcePointer", Presence::optional),
        field<&R::priority>("priority", Presence::required),
        field<&R::classification>("classification", Presence::required),
    };
    static constexpr RecordTable TABLE{"RuleManifest", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const SkillFile*) {
    using R = SkillFile;
    static constexpr FieldRow FIELDS[] = {field<&R::path>("path", Presence::required),
                                          field<&R::content>("content", Presence::required)};
    static constexpr RecordTable TABLE{"SkillFile", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const SkillSubmission*) {
    using R = SkillSubmission;
    static constexpr FieldRow FIELDS[] = {field<&R::manifest>("manifest", Presence::required),
                                          field<&R::files>("files", Presence::required)};
    static constexpr RecordTable TABLE{"SkillSubmission", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const RuleSubmission*) {
    using R = RuleSubmission;
    static constexpr FieldRow FIELDS[] = {field<&R::manifest>("manifest", Presence::required),
                                          field<&R::body>("body", Presence::required)};
    static constexpr RecordTable TABLE{"RuleSubmission", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

namespace {

// The shared codec lists expected keys as "one of `a`, `b`"; the catalog's
// two-key records name theirs as "`a` or `b`".
std::string records_two_key_wording(std::string message) {
    static constexpr std::string_view PAIRS[][2] = {
        {"expected one of `path`, `sha256`", "expected `path` or `sha256`"},
        {"expected one of `path`, `content`", "expected `path` or `content`"},
        {"expected one of `manifest`, `files`", "expected `manifest` or `files`"},
        {"expected one of `manifest`, `body`", "expected `manifest` or `body`"},
    };
    if (!message.starts_with("unknown field `")) return message;
    for (const auto& pair : PAIRS) {
        if (const auto at = message.find(pair[0]); at != std::string::npos) {
            message.replace(at, pair[0].size(), pair[1]);
            break;
        }
    }
    return message;
}

template <class T>
Result<T> records_read_text(std::string_view text) {
    auto read = dispatcher::read_stream_text<T>(text);
    if (!read) return fail(records_two_key_wording(std::move(read).error()));
    return read;
}

}  // namespace

Result<SkillManifest> read_skill_manifest(std::string_view text) { return records_read_text<SkillManifest>(text); }
Result<RuleManifest> read_rule_manifest(std::string_view text) { return records_read_text<RuleManifest>(text); }
Result<std::vector<ManifestFile>> read_manifest_files(std::string_view text) {
    return records_read_text<std::vector<ManifestFile>>(text);
}

template <class T>
Result<T> read_record_value(const json::Value& value) {
    auto read = dispatcher::read_tree<T>(value);
    if (!read) return fail(records_two_key_wording(std::move(read).error()));
    return read;
}

template Result<ManifestFile> read_record_value<ManifestFile>(const json::Value&);
template Result<SkillManifest> read_record_value<SkillManifest>(const json::Value&);
template Result<RuleManifest> read_record_value<RuleManifest>(const json::Value&);
template Result<SkillFile> read_record_value<SkillFile>(const json::Value&);
template Result<SkillSubmission> read_record_value<SkillSubmission>(const json::Value&);
template Result<RuleSubmission> read_record_value<RuleSubmission>(const json::Value&);
template Result<std::vector<SkillFile>> read_record_value<std::vector<SkillFile>>(const json::Value&);

Result<std::string> write_skill_manifest(const SkillManifest& manifest) { return dispatcher::write_text(manifest); }
Result<std::string> write_rule_manifest(const RuleManifest& manifest) { return dispatcher::write_text(manifest); }
Result<std::string> write_rule_submission(const RuleSubmission& submission) {
    return dispatcher::write_text(submission);
}
Result<std::string> write_manifest_files(const std::vector<ManifestFile>& files) { return dispatcher::write_text(files); }

json::Value skill_manifest_value(const SkillManifest& manifest) { return dispatcher::to_plain(manifest); }

}  // namespace talix::skills_catalog
