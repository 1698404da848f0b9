#include "ondova/messages/reads.h"

#include <algorithm>
#include <limits>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/messages/records.h"
#include "storage/sqlite.h"

namespace talix::ondova::messages {

namespace {

constexpr std::string_view DECODE_ERROR = "continuity projection JSON was invalid";

crypto::ContinuityFieldBinding projection_binding(const accounts::authority::ActiveAccountAuthority& authority,
                                                  std::string_view entity_id, std::string_view label,
                                                  std::int64_t revision) {
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = authority.owner_account_ref;
    binding.entity_id = std::string(entity_id);
    binding.entity_type = "projection." + std::string(label);
    binding.field = "data";
    binding.revision = revision;
    return binding;
}

std::optional<std::string> trimmed_member(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void add_unique(std::vector<std::string>& ids, std::string id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

std::optional<std::int64_t> unread_of(const json::Value& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    auto found = metadata.find("unreadCount");
    if (found == metadata.end()) found = metadata.find("unread");
    if (found == metadata.end()) return std::nullopt;
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

std::string sort_key(const json::Value& entry) {
    const auto name = entry.find("displayName");
    if (name != entry.end() && name->is_string()) return unicode::ascii_lower(name->get_ref<const std::string&>());
    const auto entity = entry.find("entityId");
    if (entity != entry.end() && entity->is_string()) return unicode::ascii_lower(entity->get_ref<const std::string&>());
    return std::string();
}

std::string entity_of(const json::Value& entry) {
    const auto entity = entry.find("entityId");
    return entity != entry.end() && entity->is_string() ? entity->get<std::string>() : std::string();
}

json::Value optional_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

Result<std::optional<std::string>> conversation_stream(storage::Connection& db, std::string_view account_ref,
                                                       std::string_view conversation_id,
                                                       const std::optional<std::string>& source_entity_id) {
    auto direct = TRY(db.query_one_cached(
        "SELECT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND entity_id = ?2 "
        "ORDER BY revision DESC, hlc_wall_time DESC, event_id DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, conversation_id));
    if (direct) return direct;
    if (!source_entity_id || source_entity_id->empty()) return std::optional<std::string>();
    return db.query_one_cached(
        "SELECT b.stream_id FROM ondova_continuity_conversation_stream_bindings b "
        "JOIN ondova_continuity_ledger l ON l.owner_account_ref = b.owner_account_ref "
        "AND l.event_id = b.source_event_id AND l.content_hash = b.source_event_content_hash "
        "AND l.stream_id = b.stream_id AND l.entity_id = b.source_entity_id "
        "WHERE b.owner_account_ref = ?1 AND b.conversation_id = ?2 AND b.source_entity_id = ?3 "
        "ORDER BY l.revision DESC, l.hlc_wall_time DESC, l.event_id DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, conversation_id,
        *source_entity_id);
}

struct ConversationRow {
    std::string entity_id;
    std::optional<std::string> status;
    std::string metadata_json;
    std::string updated_at;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
    std::optional<std::string> source_entity_id;
};

struct SealedRow {
    std::string id;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};

}  // namespace

json::Value parse_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (parsed) return std::move(*parsed);
    return json::Value{{"decodeError", DECODE_ERROR}};
}

std::vector<std::string> parse_string_array(std::string_view text) {
    std::vector<std::string> out;
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& element : *parsed)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

Result<json::Value> reveal_projection_or_legacy(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                std::string_view entity_id, std::string_view label,
                                                std::int64_t revision, const std::optional<std::string>& sealed,
                                                std::string_view plain) {
    crypto::TalixSensitiveFieldCipher cipher(keys);
    const auto binding = projection_binding(authority, entity_id, label, revision);
    return cipher.reveal_json(db, binding, sealed ? std::string_view(*sealed) : plain);
}

Result<void> require_sealed_after_migration(storage::Connection& db) {
    if (TRY(crypto::table_exists(db, MIGRATION_STATE_TABLE))) return fail(std::string(crypto::VERIFICATION_FAILED));
    return {};
}

Result<std::optional<json::Value>> reveal_sealed_projection(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                            const accounts::authority::ActiveAccountAuthority& authority,
                                                            std::string_view entity_id, std::string_view label,
                                                            std::int64_t revision,
                                                            const std::optional<std::string>& sealed) {
    if (!sealed) {
        TRY(require_sealed_after_migration(db));
        return std::optional<json::Value>();
    }
    crypto::TalixSensitiveFieldCipher cipher(keys);
    return std::optional<json::Value>(
        TRY(cipher.reveal_json(db, projection_binding(authority, entity_id, label, revision), *sealed)));
}

json::Ordered summary_json(const OndovaMessageConversationSummary& summary) {
    json::Ordered out = json::Ordered::object();
    out["conversationId"] = summary.conversation_id;
    out["entityId"] = summary.entity_id;
    out["status"] = json::or_null(summary.status);
    out["participantIds"] = summary.participant_ids;
    out["metadata"] = json::Ordered(summary.metadata);
    out["streamId"] = json::or_null(summary.stream_id);
    out["lastMessageId"] = json::or_null(summary.last_message_id);
    out["lastMessageText"] = json::or_null(summary.last_message_text);
    out["lastMessageAt"] = json::or_null(summary.last_message_at);
    out["unreadCount"] = json::or_null(summary.unread_count);
    out["updatedAt"] = summary.updated_at;
    return out;
}

void sort_contacts_agents(std::vector<json::Value>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
        const std::string key_a = sort_key(a);
        const std::string key_b = sort_key(b);
        if (key_a != key_b) return key_a < key_b;
        return entity_of(a) < entity_of(b);
    });
}

Result<std::vector<json::Value>> load_contacts_agents(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                      const accounts::authority::ActiveAccountAuthority& authority) {
    struct ContactRow {
        std::string entity_id, kind;
        std::optional<std::string> contact_id, agent_id, display_name, runtime_id;
        std::string profile_json, updated_at;
        std::int64_t revision = 0;
        std::optional<std::string> protected_json;
    };
    auto rows = TRY(db.query_all_cached(
        "SELECT entity_id, kind, contact_id, agent_id, display_name, runtime_id, profile_json, updated_at, revision, "
        "protected_json FROM ondova_continuity_contacts_agents WHERE owner_account_ref = ?1 AND tombstone = 0 "
        "ORDER BY entity_id",
        [](const storage::Statement& row) {
            ContactRow out;
            out.entity_id = row.column_text(0);
            out.kind = row.column_text(1);
            out.contact_id = row.column_optional_text(2);
            out.agent_id = row.column_optional_text(3);
            out.display_name = row.column_optional_text(4);
            out.runtime_id = row.column_optional_text(5);
            out.profile_json = row.column_text(6);
            out.updated_at = row.column_text(7);
            out.revision = row.column_int64(8);
            out.protected_json = row.column_optional_text(9);
            return out;
        },
        authority.owner_account_ref));
    std::vector<json::Value> entries;
    entries.reserve(rows.size());
    for (const ContactRow& row : rows) {
        json::Value profile = TRY(reveal_projection_or_legacy(db, keys, authority, row.entity_id, "contact-agent",
                                                              row.revision, row.protected_json, row.profile_json));
        json::Value entry = json::Value::object();
        entry["agentId"] = optional_text(row.agent_id);
        entry["contactId"] = optional_text(row.contact_id);
        const auto name = profile.is_object() ? profile.find("displayName") : profile.end();
        entry["displayName"] = profile.is_object() && name != profile.end() ? *name : optional_text(row.display_name);
        entry["entityId"] = row.entity_id;
        entry["kind"] = row.kind;
        entry["profile"] = std::move(profile);
        entry["runtimeId"] = optional_text(row.runtime_id);
        entry["updatedAt"] = row.updated_at;
        entries.push_back(std::move(entry));
    }
    sort_contacts_agents(entries);
    return entries;
}

Result<std::optional<OndovaMessageConversationSummary>> load_conversation_summary(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id,
    std::uint64_t& degraded) {
    const std::string& account = authority.owner_account_ref;
    const auto found = TRY(db.query_one_cached(
        "SELECT entity_id, status, metadata_json, updated_at, revision, protected_json, source_entity_id "
        "FROM ondova_continuity_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0",
        [](const storage::Statement& row) {
            ConversationRow out;
            out.entity_id = row.column_text(0);
            out.status = row.column_optional_text(1);
            out.metadata_json = row.column_text(2);
            out.updated_at = row.column_text(3);
            out.revision = row.column_int64(4);
            out.protected_json = row.column_optional_text(5);
            out.source_entity_id = row.column_optional_text(6);
            return out;
        },
        account, conversation_id));
    if (!found) return std::optional<OndovaMessageConversationSummary>();
    const ConversationRow& row = *found;
    auto metadata = reveal_projection_or_legacy(db, keys, authority, conversation_id, "conversation", row.revision,
                                                row.protected_json, row.metadata_json);
    if (!metadata) {
        ++degraded;
        return std::optional<OndovaMessageConversationSummary>();
    }

    OndovaMessageConversationSummary summary;
    summary.conversation_id = std::string(conversation_id);
    summary.entity_id = row.entity_id;
    summary.status = row.status;
    summary.updated_at = row.updated_at;

    const auto participants = TRY(db.query_all_cached(
        "SELECT participant_id, revision, protected_json FROM ondova_continuity_conversation_participants "
        "WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0 ORDER BY participant_id",
        [](const storage::Statement& r) {
            return SealedRow{r.column_text(0), r.column_int64(1), r.column_optional_text(2)};
        },
        account, conversation_id));
    crypto::TalixSensitiveFieldCipher cipher(keys);
    std::optional<std::string> participant_agent;
    for (const SealedRow& participant : participants) {
        add_unique(summary.participant_ids, participant.id);
        if (!participant.protected_json) {
            ++degraded;
            continue;
        }
        const auto binding = projection_binding(authority, std::string(conversation_id) + ":" + participant.id,
                                                "participant", participant.revision);
        auto opened = cipher.reveal_json(db, binding, *participant.protected_json);
        if (!opened) {
            ++degraded;
            continue;
        }
        if (auto agent = trimmed_member(*opened, "agentId")) {
            if (!participant_agent) participant_agent = *agent;
            add_unique(summary.participant_ids, std::move(*agent));
        }
        if (auto contact = trimmed_member(*opened, "contactId")) add_unique(summary.participant_ids, std::move(*contact));
    }

    const auto last = TRY(db.query_one_cached(
        "SELECT message_id, occurred_at, revision, protected_json FROM ondova_continuity_messages "
        "WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0 "
        "ORDER BY stream_sequence DESC, occurred_at DESC, message_id DESC LIMIT 1",
        [](const storage::Statement& r) {
            return std::make_pair(SealedRow{r.column_text(0), r.column_int64(2), r.column_optional_text(3)},
                                  r.column_text(1));
        },
        account, conversation_id));
    if (last) {
        const SealedRow& message = last->first;
        summary.last_message_id = message.id;
        summary.last_message_at = last->second;
        if (!message.protected_json) {
            ++degraded;
        } else {
            auto opened = cipher.reveal_json(db, projection_binding(authority, message.id, "message", message.revision),
                                             *message.protected_json);
            if (!opened) {
                ++degraded;
            } else if (opened->is_object()) {
                const auto text = opened->find("text");
                if (text != opened->end() && text->is_string()) summary.last_message_text = text->get<std::string>();
            }
        }
    }

    summary.stream_id = TRY(conversation_stream(db, account, conversation_id, row.source_entity_id));

    json::Value data = std::move(*metadata);
    if (data.is_object() && !trimmed_member(data, "agentId")) {
        if (participant_agent) {
            data["agentId"] = *participant_agent;
        } else {
            // A failed lookup only leaves the data unfilled.
            auto sender = db.query_one_cached(
                "SELECT sender_agent_id FROM ondova_continuity_messages WHERE owner_account_ref = ?1 "
                "AND conversation_id = ?2 AND tombstone = 0 AND sender_agent_id IS NOT NULL "
                "AND TRIM(sender_agent_id) != '' ORDER BY stream_sequence ASC, occurred_at ASC, message_id ASC LIMIT 1",
                [](const storage::Statement& r) { return r.column_text(0); }, account, conversation_id);
            if (sender && *sender) data["agentId"] = **sender;
        }
    }
    summary.unread_count = unread_of(data);
    summary.metadata = std::move(data);
    return std::optional<OndovaMessageConversationSummary>(std::move(summary));
}

Result<std::vector<OndovaMessageConversationSummary>> load_conversation_summaries(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::uint64_t& degraded) {
    const auto ids = TRY(db.query_all_cached(
        "SELECT conversation_id FROM ondova_continuity_conversations WHERE owner_account_ref = ?1 AND tombstone = 0 "
        "ORDER BY updated_at DESC, conversation_id",
        [](const storage::Statement& row) { return row.column_text(0); }, authority.owner_account_ref));
    std::vector<OndovaMessageConversationSummary> summaries;
    for (const std::string& id : ids) {
        const std::uint64_t before = degraded;
        auto summary = TRY(load_conversation_summary(db, keys, authority, id, degraded));
        if (summary) {
            summaries.push_back(std::move(*summary));
        } else if (degraded == before) {
            // Gone between the listing and the read.
            ++degraded;
        }
    }
    return summaries;
}

Result<void> validate_outbound_conversation_membership(storage::Connection& db,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       const OndovaOutboundMessageInput& input) {
    const std::string& account = authority.owner_account_ref;
    const auto conversation = TRY(db.query_one_cached(
        "SELECT entity_id, source_entity_id FROM ondova_continuity_conversations "
        "WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0",
        [](const storage::Statement& row) { return std::make_pair(row.column_text(0), row.column_optional_text(1)); },
        account, input.conversation_id));
    if (!conversation) return fail(std::string(NOT_A_CONVERSATION));
    if (conversation->first != input.conversation_id) return fail(std::string(NONCANONICAL_BINDING));
    if (!conversation->second || conversation->second->empty()) return fail(std::string(NO_SOURCE_IDENTITY));
    const auto member = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
        "AND entity_id = ?3) OR EXISTS(SELECT 1 FROM ondova_continuity_conversation_stream_bindings b "
        "JOIN ondova_continuity_ledger l ON l.owner_account_ref = b.owner_account_ref "
        "AND l.event_id = b.source_event_id AND l.content_hash = b.source_event_content_hash "
        "AND l.stream_id = b.stream_id AND l.entity_id = b.source_entity_id "
        "WHERE b.owner_account_ref = ?1 AND b.conversation_id = ?3 AND b.stream_id = ?2 AND b.source_entity_id = ?4)",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, account, input.stream_id,
        input.conversation_id, *conversation->second));
    if (!member || !*member) return fail(std::string(STREAM_NOT_MEMBER));
    if (input.reply_to_message_id) {
        const auto target = TRY(db.query_one_cached(
            "SELECT EXISTS(SELECT 1 FROM ondova_continuity_messages WHERE owner_account_ref = ?1 AND message_id = ?2 "
            "AND conversation_id = ?3 AND source_entity_id = message_id AND tombstone = 0)",
            [](const storage::Statement& row) { return row.column_int64(0) != 0; }, account,
            *input.reply_to_message_id, input.conversation_id));
        if (!target || !*target) return fail(std::string(REPLY_NOT_MEMBER));
    }
    return {};
}

Result<std::optional<std::string>> conversation_outbound_stream(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view conversation_id, std::string_view preferred) {
    OndovaOutboundMessageInput probe;
    probe.conversation_id = std::string(conversation_id);
    std::vector<std::string> candidates = {std::string(preferred)};
    auto streams = db.query_all(
        "SELECT stream_id FROM (SELECT stream_id, 0 AS kind, MIN(received_at) AS first_at FROM "
        "ondova_continuity_ledger WHERE owner_account_ref = ?1 AND entity_id = ?2 GROUP BY stream_id UNION ALL "
        "SELECT stream_id, 1 AS kind, NULL FROM ondova_continuity_conversation_stream_bindings "
        "WHERE owner_account_ref = ?1 AND conversation_id = ?2) ORDER BY kind, first_at, stream_id",
        [](const storage::Statement& row) { return row.column_text(0); }, authority.owner_account_ref,
        std::string(conversation_id));
    if (!streams) return fail("Unable to read the conversation's streams: " + streams.error());
    candidates.insert(candidates.end(), streams->begin(), streams->end());
    for (auto& stream : candidates) {
        probe.stream_id = stream;
        auto member = validate_outbound_conversation_membership(db, authority, probe);
        if (member) return std::optional<std::string>(std::move(stream));
        // Only a stream outside the conversation is worth another look; the
        // conversation's own refusals hold for every stream.
        if (member.error() != STREAM_NOT_MEMBER) return std::optional<std::string>();
    }
    return std::optional<std::string>();
}

}  // namespace talix::ondova::messages
