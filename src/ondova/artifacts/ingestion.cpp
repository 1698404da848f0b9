#include "ondova/artifacts/ingestion.h"

#include <map>

#include "artifacts/sync_receipt.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::artifacts {

namespace store = ::talix::artifacts;

namespace {

constexpr std::string_view MESSAGE_ID_PREFIX = "message.";
constexpr std::string_view TOMBSTONED_SUFFIX = "tombstoned";

// The member of `data` when it holds the JSON type asked; every other
// value counts as absent, so the next source of a member applies.
const json::Value* data_member(const json::Value& data, std::string_view name) {
    const auto found = data.find(name);
    return found == data.end() ? nullptr : &*found;
}

std::optional<std::string> data_text(const json::Value& data, std::string_view name) {
    const json::Value* member = data_member(data, name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::vector<std::string>> data_texts(const json::Value& data, std::string_view name) {
    const json::Value* member = data_member(data, name);
    if (member == nullptr || !member->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(member->size());
    for (const auto& element : *member) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// The whole array as blocks, each an object with the three required
// strings; one element that is not makes the whole member absent.
std::optional<std::vector<store::ArtifactBlock>> data_blocks(const json::Value& data) {
    const json::Value* member = data_member(data, "blocks");
    if (member == nullptr || !member->is_array()) return std::nullopt;
    for (const auto& element : *member)
        if (!element.is_object()) return std::nullopt;
    auto blocks = dispatcher::read_value<std::vector<store::ArtifactBlock>>(*member);
    if (!blocks) return std::nullopt;
    return std::move(*blocks);
}

std::optional<store::ArtifactProvenance> data_provenance(const json::Value& data) {
    const json::Value* member = data_member(data, "provenance");
    if (member == nullptr || !member->is_object()) return std::nullopt;
    auto provenance = dispatcher::read_value<store::ArtifactProvenance>(*member);
    if (!provenance) return std::nullopt;
    return std::move(*provenance);
}

bool tombstoned_by_event(const ledger::ContinuityEventEnvelope& envelope, const std::optional<std::string>& status) {
    if (status == "deleted" || status == "detached") return true;
    if (envelope.tombstone) return true;
    const std::string& type = envelope.payload.event_type;
    if (type.size() >= TOMBSTONED_SUFFIX.size() && type.ends_with(TOMBSTONED_SUFFIX)) return true;
    return type == "attachment.unlinked";
}

json::Value continuity_member(const ledger::ContinuityEventEnvelope& envelope, const json::Value& data,
                              const std::optional<store::ArtifactBlobState>& blob) {
    json::Value continuity = json::Value::object();
    continuity["eventId"] = envelope.event_id;
    continuity["streamId"] = envelope.stream_id;
    continuity["streamSequence"] = envelope.stream_sequence;
    continuity["originDeviceId"] = envelope.origin.device_id;
    continuity["originRuntimeId"] = envelope.origin.runtime_id;
    continuity["correlationId"] = envelope.correlation_id;
    continuity["causationId"] = envelope.causation_id;
    continuity["eventContentHash"] = envelope.integrity.content_hash;
    if (auto digest = data_text(data, "blobSha256"))
        continuity["blobSha256"] = std::move(*digest);
    else
        continuity["blobSha256"] = blob ? json::Value(blob->sha256) : json::Value(nullptr);
    continuity["blobTransferState"] = blob ? json::Value(blob->status) : json::Value(nullptr);
    continuity["blobTransport"] = blob ? json::Value(blob->transport) : json::Value(nullptr);
    continuity["data"] = data;
    return continuity;
}

store::ArtifactProvenance rebuilt_provenance(const ledger::ContinuityEventEnvelope& envelope, const json::Value& data,
                                             const std::optional<store::ArtifactRecord>& local,
                                             const std::optional<store::ArtifactBlobState>& blob) {
    const auto parsed = data_provenance(data);
    const auto parent = data_text(data, "parentId");
    store::ArtifactProvenance provenance;
    provenance.source_kind = parsed ? parsed->source_kind : std::string("continuity");

    if (parsed && parsed->source_id)
        provenance.source_id = parsed->source_id;
    else if (parent)
        provenance.source_id = parent;
    else if (local)
        provenance.source_id = local->provenance.source_id;

    if (auto listed = data_texts(data, "sourceMessageIds"))
        provenance.source_message_ids = std::move(*listed);
    else if (parsed)
        provenance.source_message_ids = parsed->source_message_ids;
    else if (local)
        provenance.source_message_ids = local->provenance.source_message_ids;
    else if (parent && parent->size() > MESSAGE_ID_PREFIX.size() - 1 && parent->starts_with(MESSAGE_ID_PREFIX))
        provenance.source_message_ids = {*parent};

    // A null metadata is one not given.
    json::Value metadata = json::Value::object();
    if (parsed && !parsed->metadata.is_null())
        metadata = parsed->metadata;
    else if (local && !local->provenance.metadata.is_null())
        metadata = local->provenance.metadata;
    if (!metadata.is_object()) metadata = json::Value{{"sourceMetadata", std::move(metadata)}};
    metadata["continuity"] = continuity_member(envelope, data, blob);
    provenance.metadata = std::move(metadata);
    return provenance;
}

}  // namespace

std::optional<store::ArtifactKind> artifact_domain_kind(std::string_view domain) {
    if (domain == "files") return store::ArtifactKind::file;
    if (domain == "edocs" || domain == "documents") return store::ArtifactKind::document;
    if (domain == "attachments") return store::ArtifactKind::attachment;
    return std::nullopt;
}

Result<store::ArtifactRecord> artifact_record_from_event(const ledger::ContinuityEventEnvelope& envelope,
                                                         const std::optional<store::ArtifactRecord>& local,
                                                         const std::optional<store::ArtifactBlobState>& blob,
                                                         std::string_view account_ref) {
    const json::Value& data = envelope.payload.data;
    if (!data.is_object()) return fail(std::string(INGEST_DATA_NOT_OBJECT));

    store::ArtifactRecord record;
    record.artifact_id = envelope.entity_id;
    record.owner_account_ref = std::string(account_ref);
    const auto kind_text = data_text(data, "kind");
    const auto named_kind = kind_text ? dispatcher::enum_from_text<store::ArtifactKind>(*kind_text) : std::nullopt;
    record.kind = named_kind ? *named_kind : artifact_domain_kind(envelope.payload.domain).value_or(store::ArtifactKind::file);

    record.provenance = rebuilt_provenance(envelope, data, local, blob);
    if (auto title = data_text(data, "title"))
        record.title = std::move(*title);
    else if (local)
        record.title = local->title;
    else
        return fail(std::string(INGEST_TITLE_REQUIRED));

    if (auto project = data_text(data, "projectId"))
        record.project_id = std::move(project);
    else if (local)
        record.project_id = local->project_id;
    if (auto tags = data_texts(data, "tags"))
        record.tags = std::move(*tags);
    else if (local)
        record.tags = local->tags;
    if (auto type = data_text(data, "documentType"))
        record.document_type = std::move(type);
    else if (auto media = data_text(data, "mediaType"))
        record.document_type = std::move(media);
    else if (local)
        record.document_type = local->document_type;
    if (auto blocks = data_blocks(data))
        record.blocks = std::move(*blocks);
    else if (local)
        record.blocks = local->blocks;
    if (auto agent = data_text(data, "authoringAgentId"))
        record.authoring_agent_id = std::move(agent);
    else if (local)
        record.authoring_agent_id = local->authoring_agent_id;
    if (local) record.local_path = local->local_path;
    if (auto blob_id = data_text(data, "blobId"))
        record.blob_id = std::move(blob_id);
    else if (local)
        record.blob_id = local->blob_id;

    record.tombstone = tombstoned_by_event(envelope, data_text(data, "status"));
    record.revision = envelope.revision;
    record.conflict_state = std::string(store::CLEAN);
    if (auto created = data_text(data, "createdAt"))
        record.created_at = std::move(*created);
    else if (local)
        record.created_at = local->created_at;
    else
        record.created_at = envelope.occurred_at;
    record.updated_at = data_text(data, "updatedAt").value_or(envelope.occurred_at);
    record.content_hash = TRY(store::record_hash(record));
    return record;
}

Result<void> ingest_artifact_continuity_events(const std::filesystem::path& workspace_root,
                                               const std::vector<ledger::ContinuityEventEnvelope>& events,
                                               std::string_view account_ref) {
    TRY(store::validate_account_ref(account_ref));
    auto artifacts = TRY(store::artifact_store(workspace_root));
    const std::string owner(account_ref);
    std::map<std::string, store::ArtifactBlobState, std::less<>> blobs;
    for (auto& state : TRY(artifacts.list_blob_states_scoped(owner))) blobs.emplace(state.blob_id, std::move(state));

    for (const auto& envelope : events) {
        if (!artifact_domain_kind(envelope.payload.domain)) continue;
        if (envelope.origin.account_ref != account_ref) return fail(std::string(INGEST_ORIGIN_MISMATCH));
        const json::Value& data = envelope.payload.data;
        const auto payload_owner = data.is_object() ? data_text(data, "ownerAccountRef") : std::nullopt;
        if (!payload_owner) return fail(std::string(INGEST_OWNER_REQUIRED));
        if (*payload_owner != account_ref) return fail(std::string(INGEST_OWNER_MISMATCH));

        const auto local = TRY(artifacts.read_scoped(envelope.entity_id, owner));
        std::optional<store::ArtifactBlobState> blob;
        if (const auto blob_id = data_text(data, "blobId")) {
            if (const auto found = blobs.find(*blob_id); found != blobs.end()) blob = found->second;
        }
        auto record = TRY(artifact_record_from_event(envelope, local, blob, account_ref));
        store::ArtifactWriteRequest request;
        request.record = std::move(record);
        request.expected_revision = local ? local->revision : 0;
        if (local) request.expected_content_hash = local->content_hash;
        static_cast<void>(TRY(artifacts.write_scoped(std::move(request), owner)));
    }
    return {};
}

}  // namespace talix::ondova::artifacts
