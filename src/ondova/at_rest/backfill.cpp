#include "ondova/at_rest/backfill.h"

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/step_progress.h"
#include "ondova/at_rest/internal.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/protected_field.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

using namespace at_rest_detail;
using storage::Statement;

constexpr std::array<ProjectionBackfillTable, 8> PROJECTION_BACKFILL_TABLES = {{
    {"ondova_continuity_contacts_agents", "entity_id", "profile_json", "contact-agent",
     "display_name = NULL, profile_json = '{}'"},
    {"ondova_continuity_conversations", "conversation_id", "metadata_json", "conversation", "metadata_json = '{}'"},
    {"ondova_continuity_messages", "message_id", "metadata_json", "message",
     "text = NULL, attachment_ids_json = '[]', metadata_json = '{}'"},
    {"ondova_continuity_rich_message_blocks", "card_id", "block_json", "card",
     "title = NULL, body = NULL, block_json = '{}'"},
    {"ondova_continuity_tool_cards", "card_id", "card_json", "card", "card_json = '{}'"},
    {"ondova_continuity_active_thinking_cards", "card_id", "card_json", "card", "card_json = '{}'"},
    {"ondova_continuity_attachments", "attachment_id", "metadata_json", "attachment",
     "title = NULL, file_name = NULL, metadata_json = '{}'"},
    {"ondova_continuity_receipt_projection", "receipt_id", "metadata_json", "receipt",
     "summary = NULL, artifact_ids_json = '[]', metadata_json = '{}'"},
}};

template <class... Args>
Result<void> write(storage::Connection& db, std::string_view sql, const Args&... args) {
    if (!db.execute(sql, args...)) return storage_error();
    return {};
}

// Parses JSON text without letting the parser's message (which may quote
// input) escape.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name) {
    const auto* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

struct ProvenanceTarget {
    std::string_view table;
    std::string_view id_column;
    std::string_view key_member;  // empty: the ledger entity id is the key
    bool conversation = false;
};

// Which projection a ledger event produced, if any.
std::optional<ProvenanceTarget> provenance_target(std::string_view entity_type, std::string_view operation,
                                                  const nlohmann::json& data) {
    if (entity_type == "cards") {
        const auto kind = text_member(data, "cardKind");
        if (!kind) return std::nullopt;
        if (*kind == "activeThinking") return ProvenanceTarget{"ondova_continuity_active_thinking_cards", "card_id", "cardId"};
        if (*kind == "rich") return ProvenanceTarget{"ondova_continuity_rich_message_blocks", "card_id", "cardId"};
        if (*kind == "tool") return ProvenanceTarget{"ondova_continuity_tool_cards", "card_id", "cardId"};
        return std::nullopt;
    }
    if (entity_type == "receipts") return ProvenanceTarget{"ondova_continuity_receipt_projection", "receipt_id", "receiptId"};
    if (entity_type == "attachments")
        return ProvenanceTarget{"ondova_continuity_attachments", "attachment_id", "attachmentId"};
    if (entity_type == "contacts.agents") return ProvenanceTarget{"ondova_continuity_contacts_agents", "entity_id", ""};
    if (entity_type == "conversations.messages") {
        if (operation.starts_with("conversation."))
            return ProvenanceTarget{"ondova_continuity_conversations", "conversation_id", "conversationId", true};
        if (operation.starts_with("message."))
            return ProvenanceTarget{"ondova_continuity_messages", "message_id", "messageId"};
    }
    return std::nullopt;
}

std::vector<std::string> participant_ids(const nlohmann::json& data) {
    const nlohmann::json* list = member(data, "participants");
    if (list == nullptr) list = member(data, "participantIds");
    std::vector<std::string> ids;
    if (list == nullptr || !list->is_array()) return ids;
    for (const nlohmann::json& element : *list) {
        if (element.is_string()) {
            ids.push_back(element.get<std::string>());
        } else if (element.is_object()) {
            for (std::string_view name : {"participantId", "deviceId", "agentId", "contactId"}) {
                if (auto id = text_member(element, name)) {
                    ids.push_back(std::move(*id));
                    break;
                }
            }
        }
    }
    return ids;
}

constexpr std::string_view PROVENANCE_DEFAULTS_TEMPLATE =
    "UPDATE {0} SET source_entity_id = COALESCE(source_entity_id, {1}), "
    "origin_device_id = COALESCE(origin_device_id, (SELECT e.origin_device_id FROM ondova_continuity_entities e "
    "WHERE e.entity_id = {0}.{1}), 'device.talix.local')";

constexpr std::string_view PARTICIPANT_PROVENANCE_DEFAULTS =
    "UPDATE ondova_continuity_conversation_participants SET "
    "source_entity_id = CASE WHEN source_entity_id IS NOT NULL AND source_entity_id <> '' THEN source_entity_id "
    "ELSE COALESCE((SELECT c.source_entity_id FROM ondova_continuity_conversations c WHERE c.conversation_id = "
    "ondova_continuity_conversation_participants.conversation_id), conversation_id) END, "
    "origin_device_id = CASE WHEN origin_device_id IS NOT NULL AND origin_device_id <> '' THEN origin_device_id "
    "ELSE COALESCE((SELECT c.origin_device_id FROM ondova_continuity_conversations c WHERE c.conversation_id = "
    "ondova_continuity_conversation_participants.conversation_id), 'device.talix.local') END, "
    "revision = COALESCE((SELECT c.revision FROM ondova_continuity_conversations c WHERE c.conversation_id = "
    "ondova_continuity_conversation_participants.conversation_id), revision) "
    "WHERE source_entity_id IS NULL OR source_entity_id = '' OR origin_device_id IS NULL OR origin_device_id = ''";

// The sealed columns that may hold a value, as "table.column" pairs for the
// has-legacy-values count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> SEALED_COLUMNS = {{
    {"ondova_continuity_ledger", "payload_json"},
    {"ondova_continuity_ledger", "envelope_json"},
    {"ondova_continuity_entities", "payload_json"},
    {"ondova_continuity_receipts", "receipt_json"},
    {"ondova_continuity_idempotency", "receipt_json"},
    {"ondova_continuity_conflicts", "detail_json"},
    {"ondova_continuity_blob_manifests", "manifest_json"},
    {"ondova_continuity_blob_manifests", "encryption_json"},
    {"ondova_continuity_contacts_agents", "protected_json"},
    {"ondova_continuity_conversations", "protected_json"},
    {"ondova_continuity_conversation_participants", "protected_json"},
    {"ondova_continuity_messages", "protected_json"},
    {"ondova_continuity_rich_message_blocks", "protected_json"},
    {"ondova_continuity_tool_cards", "protected_json"},
    {"ondova_continuity_active_thinking_cards", "protected_json"},
    {"ondova_continuity_attachments", "protected_json"},
    {"ondova_continuity_receipt_projection", "protected_json"},
}};

Result<std::int64_t> query_count(storage::Connection& db, std::string_view sql) {
    auto value = db.query_one(sql, [](const Statement& row) { return row.column_int64(0); });
    if (!value) return storage_error();
    return value->value_or(0);
}

}  // namespace

Result<void> update_projection_provenance(storage::Connection& db, std::string_view table,
                                          std::string_view id_column, std::string_view row_key,
                                          std::string_view source_entity_id, std::string_view origin_device_id,
                                          std::int64_t revision, std::string_view updated_at) {
    return write(db,
                 fmt::format("UPDATE {0} SET source_entity_id = ?1, origin_device_id = ?2 WHERE {1} = ?3 AND "
                             "revision = ?4 AND updated_at = ?5",
                             table, id_column),
                 source_entity_id, origin_device_id, row_key, revision, updated_at);
}

Result<void> backfill_projection_provenance(storage::Connection& db, ContinuityKeyStore& store) {
    struct Event {
        std::string event_id, entity_id, entity_type, operation;
        std::int64_t revision = 0;
        std::string device, occurred_at, payload;
    };
    const auto events = TRY(read_rows<Event>(
        db,
        "SELECT event_id, entity_id, entity_type, operation, revision, source_device_id, occurred_at, payload_json "
        "FROM ondova_continuity_ledger ORDER BY stream_id, stream_sequence, event_id",
        [](const Statement& row) -> Result<Event> {
            Event e;
            e.event_id = TRY(required_text(row, 0));
            e.entity_id = TRY(required_text(row, 1));
            e.entity_type = TRY(required_text(row, 2));
            e.operation = TRY(required_text(row, 3));
            e.revision = TRY(required_int(row, 4));
            e.device = TRY(required_text(row, 5));
            e.occurred_at = TRY(required_text(row, 6));
            e.payload = TRY(required_text(row, 7));
            return e;
        }));

    for (const Event& event : events) {
        std::optional<nlohmann::json> payload;
        if (is_continuity_protected(event.payload)) {
            const auto bytes = TRY(reveal_unbound_for_migration_with_store(
                db, store, unbound_binding(event.revision, event.event_id, event.entity_type, "payload", event.device),
                event.payload));
            payload = parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
            payload = parse_json(event.payload);
        }
        if (!payload) return storage_error();
        const nlohmann::json* data_member = member(*payload, "data");
        const nlohmann::json data = data_member != nullptr && data_member->is_object() ? *data_member
                                                                                        : nlohmann::json::object();

        const auto target = provenance_target(event.entity_type, event.operation, data);
        if (!target) continue;
        std::string row_key = event.entity_id;
        if (!target->key_member.empty()) {
            if (auto key = text_member(data, target->key_member); key && !key->empty()) row_key = std::move(*key);
        }
        TRY(update_projection_provenance(db, target->table, target->id_column, row_key, event.entity_id, event.device,
                                         event.revision, event.occurred_at));
        if (!target->conversation) continue;
        for (const std::string& participant : participant_ids(data)) {
            TRY(write(db,
                      "UPDATE ondova_continuity_conversation_participants SET source_entity_id = ?1, "
                      "origin_device_id = ?2, revision = ?3 WHERE conversation_id = ?4 AND participant_id = ?5 AND "
                      "updated_at = ?6",
                      event.entity_id, event.device, event.revision, row_key, participant, event.occurred_at));
        }
    }

    for (const ProjectionBackfillTable& entry : PROJECTION_BACKFILL_TABLES)
        TRY(write(db, fmt::format(fmt::runtime(PROVENANCE_DEFAULTS_TEMPLATE), entry.table, entry.id_column)));
    return write(db, PARTICIPANT_PROVENANCE_DEFAULTS);
}

Result<void> backfill_ledger(storage::Connection& db, ContinuityKeyStore& store) {
    struct Row {
        std::string event_id, entity_type;
        std::int64_t revision = 0;
        std::string device, payload, envelope;
    };
    const auto rows = TRY(read_rows<Row>(
        db,
        "SELECT event_id, entity_type, revision, source_device_id, payload_json, envelope_json FROM "
        "ondova_continuity_ledger",
        [](const Statement& row) -> Result<Row> {
            Row r;
            r.event_id = TRY(required_text(row, 0));
            r.entity_type = TRY(required_text(row, 1));
            r.revision = TRY(required_int(row, 2));
            r.device = TRY(required_text(row, 3));
            r.payload = TRY(required_text(row, 4));
            r.envelope = TRY(required_text(row, 5));
            return r;
        }));
    // Every event an older build stored in clear is sealed here once: the
    // start-up window counts them.
    step_progress::Report progress(CONTINUITY_SEAL_STEP, rows.size());
    for (const Row& row : rows) {
        const auto payload = TRY(protect_legacy(
            db, store, unbound_binding(row.revision, row.event_id, row.entity_type, "payload", row.device), row.payload));
        const auto envelope = TRY(protect_legacy(
            db, store, unbound_binding(row.revision, row.event_id, row.entity_type, "envelope", row.device),
            row.envelope));
        TRY(write(db, "UPDATE ondova_continuity_ledger SET payload_json = ?1, envelope_json = ?2 WHERE event_id = ?3",
                  payload, envelope, row.event_id));
        progress.advance();
    }
    return {};
}

Result<void> backfill_entities(storage::Connection& db, ContinuityKeyStore& store) {
    struct Row {
        std::string entity_id, domain;
        std::int64_t revision = 0;
        std::string device, payload;
    };
    const auto rows = TRY(read_rows<Row>(
        db, "SELECT entity_id, domain, revision, origin_device_id, payload_json FROM ondova_continuity_entities",
        [](const Statement& row) -> Result<Row> {
            Row r;
            r.entity_id = TRY(required_text(row, 0));
            r.domain = TRY(required_text(row, 1));
            r.revision = TRY(required_int(row, 2));
            r.device = TRY(required_text(row, 3));
            r.payload = TRY(required_text(row, 4));
            return r;
        }));
    step_progress::Report progress(CONTINUITY_SEAL_STEP, rows.size());
    for (const Row& row : rows) {
        const auto payload = TRY(protect_legacy(
            db, store, unbound_binding(row.revision, row.entity_id, row.domain, "payload", row.device), row.payload));
        TRY(write(db, "UPDATE ondova_continuity_entities SET payload_json = ?1 WHERE entity_id = ?2", payload,
                  row.entity_id));
        progress.advance();
    }
    return {};
}

Result<void> legacy_projection_payload(storage::Connection& db, std::string_view table, std::int64_t rowid,
                                       nlohmann::json& object) {
    struct Fold {
        std::string_view table;
        std::string_view sql;
        std::array<std::string_view, 2> members;  // empty name: no second column
        std::array<bool, 2> parsed;               // the column holds JSON text
    };
    static constexpr std::array<Fold, 5> FOLDS = {{
        {"ondova_continuity_contacts_agents", "SELECT display_name FROM ondova_continuity_contacts_agents WHERE rowid = ?1",
         {"displayName", ""}, {false, false}},
        {"ondova_continuity_messages",
         "SELECT text, attachment_ids_json FROM ondova_continuity_messages WHERE rowid = ?1",
         {"text", "attachmentIds"}, {false, true}},
        {"ondova_continuity_rich_message_blocks",
         "SELECT title, body FROM ondova_continuity_rich_message_blocks WHERE rowid = ?1", {"title", "body"},
         {false, false}},
        {"ondova_continuity_attachments", "SELECT title, file_name FROM ondova_continuity_attachments WHERE rowid = ?1",
         {"title", "fileName"}, {false, false}},
        {"ondova_continuity_receipt_projection",
         "SELECT summary, artifact_ids_json FROM ondova_continuity_receipt_projection WHERE rowid = ?1",
         {"summary", "artifactIds"}, {false, true}},
    }};
    for (const Fold& fold : FOLDS) {
        if (fold.table != table) continue;
        using Columns = std::array<std::optional<std::string>, 2>;
        auto row = db.query_one(
            fold.sql,
            [](const Statement& r) { return Columns{r.column_optional_text(0), r.column_optional_text(1)}; }, rowid);
        if (!row || !row->has_value()) return storage_error();
        for (std::size_t i = 0; i < fold.members.size(); ++i) {
            if (fold.members[i].empty()) continue;
            const auto& value = (**row)[i];
            if (!value) continue;
            if (fold.parsed[i]) {
                auto parsed = parse_json(*value);
                if (!parsed) return storage_error();
                merge_legacy_value(object, fold.members[i], std::move(*parsed));
            } else {
                merge_legacy_value(object, fold.members[i], nlohmann::json(*value));
            }
        }
    }
    return {};
}

Result<void> backfill_projection_table(storage::Connection& db, ContinuityKeyStore& store,
                                       const ProjectionBackfillTable& entry) {
    struct Row {
        std::int64_t rowid = 0;
        std::string id;
        std::int64_t revision = 0;
        std::string json;
        std::optional<std::string> device;
    };
    const auto rows = TRY(read_rows<Row>(
        db,
        fmt::format("SELECT rowid, {}, revision, {}, origin_device_id FROM {} WHERE protected_json IS NULL",
                    entry.id_column, entry.json_column, entry.table),
        [](const Statement& row) -> Result<Row> {
            Row r;
            r.rowid = TRY(required_int(row, 0));
            r.id = TRY(required_text(row, 1));
            r.revision = TRY(required_int(row, 2));
            r.json = TRY(required_text(row, 3));
            r.device = row.column_optional_text(4);
            return r;
        }));
    const std::string update =
        fmt::format("UPDATE {} SET {}, protected_json = ?1 WHERE rowid = ?2", entry.table, entry.scrub_assignment);
    for (const Row& row : rows) {
        if (!row.device || row.device->empty()) return verification_error();
        auto object = parse_json(row.json);
        if (!object || !object->is_object()) return storage_error();
        TRY(legacy_projection_payload(db, entry.table, row.rowid, *object));
        const std::string document = TRY(dump_json(*object));
        const std::string sealed = TRY(protect_unbound_legacy_v2_with_store(
            db, store, unbound_binding(row.revision, row.id, fmt::format("projection.{}", entry.kind), "data", *row.device),
            document));
        TRY(write(db, update, sealed, row.rowid));
    }
    return {};
}

Result<void> backfill_projections(storage::Connection& db, ContinuityKeyStore& store) {
    for (const ProjectionBackfillTable& entry : PROJECTION_BACKFILL_TABLES) TRY(backfill_projection_table(db, store, entry));

    struct Row {
        std::int64_t rowid = 0;
        std::string conversation_id, participant_id, json;
        std::int64_t revision = 0;
        std::optional<std::string> device;
    };
    const auto rows = TRY(read_rows<Row>(
        db,
        "SELECT rowid, conversation_id, participant_id, participant_json, revision, origin_device_id FROM "
        "ondova_continuity_conversation_participants WHERE protected_json IS NULL",
        [](const Statement& row) -> Result<Row> {
            Row r;
            r.rowid = TRY(required_int(row, 0));
            r.conversation_id = TRY(required_text(row, 1));
            r.participant_id = TRY(required_text(row, 2));
            r.json = TRY(required_text(row, 3));
            r.revision = TRY(required_int(row, 4));
            r.device = row.column_optional_text(5);
            return r;
        }));
    for (const Row& row : rows) {
        if (!row.device || row.device->empty()) return verification_error();
        const std::string sealed = TRY(protect_unbound_legacy_v2_with_store(
            db, store,
            unbound_binding(row.revision, row.conversation_id + ":" + row.participant_id, "projection.participant",
                            "data", *row.device),
            row.json));
        TRY(write(db,
                  "UPDATE ondova_continuity_conversation_participants SET participant_json = '{}', protected_json = "
                  "?1 WHERE rowid = ?2",
                  sealed, row.rowid));
    }
    return {};
}

Result<void> backfill_receipts(storage::Connection& db, ContinuityKeyStore& store) {
    struct Receipt {
        std::string receipt_id, device, kind, json;
    };
    const auto receipts = TRY(read_rows<Receipt>(
        db, "SELECT receipt_id, device_id, kind, receipt_json FROM ondova_continuity_receipts",
        [](const Statement& row) -> Result<Receipt> {
            // One TRY a statement: leaving a braced initializer half built
            // would leak the members already made.
            Receipt receipt;
            receipt.receipt_id = TRY(required_text(row, 0));
            receipt.device = TRY(required_text(row, 1));
            receipt.kind = TRY(required_text(row, 2));
            receipt.json = TRY(required_text(row, 3));
            return receipt;
        }));
    for (const Receipt& row : receipts) {
        const auto sealed = TRY(protect_legacy(
            db, store, unbound_binding(1, row.receipt_id, "receipt." + row.kind, "receipt", row.device), row.json));
        TRY(write(db, "UPDATE ondova_continuity_receipts SET receipt_json = ?1 WHERE receipt_id = ?2", sealed,
                  row.receipt_id));
    }

    struct Idempotency {
        std::string device, key, json;
    };
    const auto entries = TRY(read_rows<Idempotency>(
        db, "SELECT trusted_device_id, idempotency_key, receipt_json FROM ondova_continuity_idempotency",
        [](const Statement& row) -> Result<Idempotency> {
            Idempotency entry;
            entry.device = TRY(required_text(row, 0));
            entry.key = TRY(required_text(row, 1));
            entry.json = TRY(required_text(row, 2));
            return entry;
        }));
    for (const Idempotency& row : entries) {
        const auto sealed = TRY(protect_legacy(
            db, store, unbound_binding(1, row.device + ":" + row.key, "idempotency.receipt", "receipt", row.device),
            row.json));
        TRY(write(db,
                  "UPDATE ondova_continuity_idempotency SET receipt_json = ?1 WHERE trusted_device_id = ?2 AND "
                  "idempotency_key = ?3",
                  sealed, row.device, row.key));
    }
    return {};
}

Result<void> backfill_conflicts_and_manifests(storage::Connection& db, ContinuityKeyStore& store) {
    const std::string local_device(LOCAL_DEVICE_ID);
    struct Conflict {
        std::string conflict_id;
        std::int64_t revision = 0;
        std::string json;
    };
    const auto conflicts = TRY(read_rows<Conflict>(
        db, "SELECT conflict_id, revision, detail_json FROM ondova_continuity_conflicts",
        [](const Statement& row) -> Result<Conflict> {
            Conflict conflict;
            conflict.conflict_id = TRY(required_text(row, 0));
            conflict.revision = TRY(required_int(row, 1));
            conflict.json = TRY(required_text(row, 2));
            return conflict;
        }));
    for (const Conflict& row : conflicts) {
        const auto sealed = TRY(protect_legacy(
            db, store, unbound_binding(row.revision, row.conflict_id, "conflict", "detail", local_device), row.json));
        TRY(write(db, "UPDATE ondova_continuity_conflicts SET detail_json = ?1 WHERE conflict_id = ?2", sealed,
                  row.conflict_id));
    }

    struct Manifest {
        std::string blob_id;
        std::optional<std::string> file_name;
        std::string manifest;
        std::optional<std::string> encryption;
    };
    const auto manifests = TRY(read_rows<Manifest>(
        db, "SELECT blob_id, file_name, manifest_json, encryption_json FROM ondova_continuity_blob_manifests",
        [](const Statement& row) -> Result<Manifest> {
            Manifest manifest;
            manifest.blob_id = TRY(required_text(row, 0));
            manifest.file_name = row.column_optional_text(1);
            manifest.manifest = TRY(required_text(row, 2));
            manifest.encryption = row.column_optional_text(3);
            return manifest;
        }));
    for (const Manifest& row : manifests) {
        std::string manifest = row.manifest;
        if (!is_continuity_protected(manifest)) {
            auto object = parse_json(manifest);
            if (!object || !object->is_object()) return storage_error();
            if (row.file_name) merge_legacy_value(*object, "fileName", nlohmann::json(*row.file_name));
            manifest = TRY(dump_json(*object));
        }
        const auto sealed_manifest = TRY(protect_legacy(
            db, store, unbound_binding(1, row.blob_id, "blob.manifest", "manifest", local_device), manifest));
        std::optional<std::string> sealed_encryption;
        if (row.encryption)
            sealed_encryption = TRY(protect_legacy(
                db, store, unbound_binding(1, row.blob_id, "blob.manifest", "encryption", local_device),
                *row.encryption));
        TRY(write(db,
                  "UPDATE ondova_continuity_blob_manifests SET file_name = NULL, manifest_json = ?1, "
                  "encryption_json = ?2 WHERE blob_id = ?3",
                  sealed_manifest, sealed_encryption, row.blob_id));
    }
    return {};
}

Result<void> backfill_continuity_plaintext_in_transaction_with_store(storage::Connection& db,
                                                                     ContinuityKeyStore& backing) {
    // The whole backfill reads the active key from the keyring once.
    OperationKeyCache store(backing);
    // Before any row is touched: the active key must exist and be readable.
    const auto key_id = TRY(active_key_id(db));
    if (!key_id) return key_missing_error();
    {
        SecretBuffer key = TRY(load_key(db, store, *key_id));
        key.clear();
    }
    TRY(backfill_projection_provenance(db, store));
    TRY(backfill_ledger(db, store));
    TRY(backfill_entities(db, store));
    TRY(backfill_projections(db, store));
    TRY(backfill_receipts(db, store));
    return backfill_conflicts_and_manifests(db, store);
}

Result<bool> has_protected_continuity(storage::Connection& db) {
    std::string sql = "SELECT 0";
    for (const auto& [table, column] : SEALED_COLUMNS)
        sql += fmt::format(
            " + (SELECT COUNT(*) FROM {0} WHERE {1} LIKE 'talix-field:v2:%' OR {1} LIKE 'talix-continuity:v1:%')",
            table, column);
    return TRY(query_count(db, sql)) > 0;
}

Result<std::int64_t> count_unscrubbed_projection_fields(storage::Connection& db) {
    return count_unscrubbed_projection_fields_in(db, std::nullopt);
}

Result<std::int64_t> count_unscrubbed_projection_fields_in(storage::Connection& db,
                                                           std::optional<std::int64_t> changed_through) {
    struct PlaintextCount {
        std::string_view table;
        std::string_view condition;
    };
    static constexpr std::array<PlaintextCount, 10> PLAINTEXT_COUNTS = {{
        {"ondova_continuity_contacts_agents", "display_name IS NOT NULL OR profile_json <> '{}'"},
        {"ondova_continuity_conversations", "metadata_json <> '{}'"},
        {"ondova_continuity_conversation_participants", "participant_json <> '{}'"},
        {"ondova_continuity_messages", "text IS NOT NULL OR attachment_ids_json <> '[]' OR metadata_json <> '{}'"},
        {"ondova_continuity_rich_message_blocks", "title IS NOT NULL OR body IS NOT NULL OR block_json <> '{}'"},
        {"ondova_continuity_tool_cards", "card_json <> '{}'"},
        {"ondova_continuity_active_thinking_cards", "card_json <> '{}'"},
        // The projection seals an attachment's title and file name into
        // their own columns; only text that is not sealed counts.
        {"ondova_continuity_attachments",
         "(title IS NOT NULL AND substr(title, 1, 15) <> 'talix-field:v3:') OR (file_name IS NOT NULL AND "
         "substr(file_name, 1, 15) <> 'talix-field:v3:') OR metadata_json <> '{}'"},
        {"ondova_continuity_receipt_projection",
         "summary IS NOT NULL OR artifact_ids_json <> '[]' OR metadata_json <> '{}'"},
        {"ondova_continuity_blob_manifests", "file_name IS NOT NULL"},
    }};
    constexpr std::string_view NO_PROVENANCE =
        "source_entity_id IS NULL OR source_entity_id = '' OR origin_device_id IS NULL OR origin_device_id = ''";
    const auto counted = [&](std::string_view table, std::string_view condition) {
        if (!changed_through) return fmt::format(" + (SELECT COUNT(*) FROM {} WHERE {})", table, condition);
        return fmt::format(" + (SELECT COUNT(*) FROM {} WHERE ({}) AND {})", table, condition,
                           changed_rows(table, *changed_through));
    };
    std::string sql = "SELECT 0";
    for (const PlaintextCount& count : PLAINTEXT_COUNTS) sql += counted(count.table, count.condition);
    for (const ProjectionBackfillTable& entry : PROJECTION_BACKFILL_TABLES) sql += counted(entry.table, NO_PROVENANCE);
    sql += counted("ondova_continuity_conversation_participants", NO_PROVENANCE);
    return query_count(db, sql);
}

}  // namespace talix::ondova::crypto
