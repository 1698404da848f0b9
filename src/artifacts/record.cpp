#include "artifacts/record.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/canonical_json.h"
#include "crypto/sha256.h"

namespace talix::artifacts {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::EnumTable& enum_table(const ArtifactKind*) {
    static constexpr std::array<std::string_view, 9> TEXTS = {
        "file", "document", "attachment", "generatedArtifact", "projectFile",
        "image", "codeExport", "receipt", "taskOutput"};
    static constexpr dispatcher::EnumTable TABLE{"ArtifactKind", TEXTS};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ArtifactBlock*) {
    using B = ArtifactBlock;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&B::block_id>("blockId", Presence::required),
        field<&B::kind>("kind", Presence::required),
        field<&B::text>("text", Presence::required),
        field<&B::checked>("checked", Presence::defaulted),
        field<&B::attributes>("attributes", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactBlock", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ArtifactProvenance*) {
    using P = ArtifactProvenance;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::source_kind>("sourceKind", Presence::required),
        field<&P::source_id>("sourceId", Presence::optional),
        field<&P::source_message_ids>("sourceMessageIds", Presence::defaulted),
        field<&P::metadata>("metadata", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactProvenance", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ArtifactRecord*) {
    using R = ArtifactRecord;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::artifact_id>("artifactId", Presence::required),
        field<&R::owner_account_ref>("ownerAccountRef", Presence::optional),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::tags>("tags", Presence::defaulted),
        field<&R::document_type>("documentType", Presence::optional),
        field<&R::blocks>("blocks", Presence::defaulted),
        field<&R::provenance>("provenance", Presence::required),
        field<&R::authoring_agent_id>("authoringAgentId", Presence::optional),
        field<&R::local_path>("localPath", Presence::optional),
        field<&R::blob_id>("blobId", Presence::optional),
        field<&R::content_hash>("contentHash", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::tombstone>("tombstone", Presence::defaulted),
        field<&R::conflict_state>("conflictState", Presence::defaulted),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactRecord", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::string clean_conflict_state() { return std::string(CLEAN); }

namespace {
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}
}  // namespace

json::Value artifact_content_hash_material(const ArtifactRecord& record) {
    json::Value blocks = json::Value::array();
    for (const auto& block : record.blocks) {
        json::Value attributes = json::Value::object();
        for (const auto& [key, value] : block.attributes) attributes[key] = value;
        blocks.push_back(json::Value{{"blockId", block.block_id},
                                     {"kind", block.kind},
                                     {"text", block.text},
                                     {"checked", block.checked},
                                     {"attributes", std::move(attributes)}});
    }
    json::Value message_ids = json::Value::array();
    for (const auto& id : record.provenance.source_message_ids) message_ids.push_back(id);
    json::Value provenance = json::Value::object();
    provenance["sourceKind"] = record.provenance.source_kind;
    provenance["sourceId"] = optional_text(record.provenance.source_id);
    provenance["sourceMessageIds"] = std::move(message_ids);
    provenance["metadata"] = canonical_json_value(record.provenance.metadata);
    json::Value tags = json::Value::array();
    for (const auto& tag : record.tags) tags.push_back(tag);

    json::Value material = json::Value::object();
    material["kind"] = std::string(dispatcher::enum_text(record.kind));
    material["title"] = record.title;
    material["projectId"] = optional_text(record.project_id);
    material["tags"] = std::move(tags);
    material["documentType"] = optional_text(record.document_type);
    material["blocks"] = std::move(blocks);
    material["provenance"] = std::move(provenance);
    material["authoringAgentId"] = optional_text(record.authoring_agent_id);
    material["localPath"] = optional_text(record.local_path);
    material["blobId"] = optional_text(record.blob_id);
    material["tombstone"] = record.tombstone;
    return material;
}

Result<std::string> record_hash(const ArtifactRecord& record) {
    const std::string text = TRY(json::canonical_json(artifact_content_hash_material(record)));
    return crypto::sha256_hex(text);
}

json::Value canonical_json_value(const json::Value& value) {
    // Objects are std::maps ordered by byte order of their keys, so a deep
    // copy already holds every member in key order.
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(canonical_json_value(element));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = canonical_json_value(it.value());
        return out;
    }
    return value;
}

Result<void> validate_account_ref(std::string_view text) {
    const auto invalid = [] { return fail(std::string(INVALID_ACCOUNT_REF)); };
    if (text.size() < 9 || text.size() > 27) return invalid();
    if (text.substr(0, 8) != "account.") return invalid();
    if (text[8] == '0') return invalid();
    for (const char c : text.substr(8)) {
        if (c < '0' || c > '9') return invalid();
    }
    return {};
}

std::string now_rfc3339() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto millis = floor<milliseconds>(now);
    const auto seconds = floor<std::chrono::seconds>(millis);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), (millis - seconds).count());
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<std::string> record_to_json(const ArtifactRecord& record) { return dispatcher::write_text(record); }

Result<ArtifactRecord> record_from_json(std::string_view text) {
    return dispatcher::read_text<ArtifactRecord>(text);
}

Result<ArtifactRecord> record_from_value(const json::Value& value) {
    return dispatcher::read_value<ArtifactRecord>(value);
}

}  // namespace talix::artifacts
