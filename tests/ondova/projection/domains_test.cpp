// The domain projections on a real database and keyring: conversations with
// participants and messages and their reader, cards by kind, receipts,
// attachments behind the blob gate, contacts and agents, projects in the
// clear; every sealed value opens only under its own binding, and no byte of
// an event's data reaches a plain column, the database file or its WAL.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "fixture.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/projection/domains.h"
#include "ondova/projection/projection.h"
#include "support/file_text.h"

namespace talix::ondova::communications {
namespace domains_test {

using projection_testing::envelope;
using projection_testing::ProjectionTest;

class DomainProjection : public ProjectionTest {
protected:
    void apply(const ledger::ContinuityEventEnvelope& e) {
        const auto result = project(e);
        ASSERT_TRUE(result) << result.error();
    }
    Result<json::Value> open_json(std::string_view sql, std::string row_id, std::string label, std::int64_t revision,
                                  std::optional<std::string> device = "device.phone",
                                  std::string account = "account.42", std::string field = "data") {
        const auto stored = text(sql);
        if (!stored) return fail("no stored value");
        crypto::ContinuityFieldBinding binding;
        binding.account_ref = std::move(account);
        binding.entity_id = std::move(row_id);
        binding.entity_type = std::move(label);
        binding.field = std::move(field);
        binding.revision = revision;
        binding.source_device_id = std::move(device);
        crypto::OsContinuityKeyStore store;
        crypto::TalixSensitiveFieldCipher cipher(store);
        return cipher.reveal_json(db(), binding, *stored);
    }
};

TEST_F(DomainProjection, ConversationParticipantsComeFromTheFirstIdMemberOrTheString) {
    apply(envelope("event.c1", "conversations.messages", "conversation.created", "entity.conv",
                   {{"conversationId", "conv.one"},
                    {"status", "open"},
                    {"title", "Trip"},
                    {"participants",
                     json::Value::array({"phone.owner", {{"agentId", "agent.two"}, {"name", "Ada"}},
                                         {{"name", "nobody"}}, 7,
                                         {{"participantId", "p.three"}, {"deviceId", "device.x"}}})},
                    {"participantIds", json::Value::array({"ignored"})}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conversations WHERE conversation_id = 'conv.one' AND "
                    "entity_id = 'entity.conv' AND status = 'open' AND metadata_json = '{}' AND "
                    "source_entity_id = 'entity.conv' AND origin_device_id = 'device.phone'"),
              1);
    EXPECT_EQ(text("SELECT group_concat(participant_id, ',') FROM (SELECT participant_id FROM "
                   "ondova_continuity_conversation_participants ORDER BY participant_id)"),
              "agent.two,p.three,phone.owner");
    const auto participant = open_json(
        "SELECT protected_json FROM ondova_continuity_conversation_participants WHERE participant_id = 'agent.two'",
        "conv.one:agent.two", "projection.participant", 1);
    ASSERT_TRUE(participant) << participant.error();
    EXPECT_EQ(*participant, (json::Value{{"agentId", "agent.two"}, {"name", "Ada"}}));

    const struct {
        const char* name;
        json::Value data;
        std::int64_t participants;
    } cases[] = {
        {"participantIds when participants is missing", {{"participantIds", json::Value::array({"a", "b"})}}, 2},
        {"participants not an array hides participantIds",
         {{"participants", "a"}, {"participantIds", json::Value::array({"a"})}}, 0},
        {"data not an object", json::Value::array({"a"}), 0},
        {"conversationId as a number falls back to the entity",
         {{"conversationId", 42}, {"status", 1}, {"participants", json::Value::array({"p.one"})}}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entity = "entity.case" + std::to_string(++n);
        apply(envelope("event." + entity, "conversations.messages", "conversation.updated", entity, c.data));
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conversation_participants WHERE conversation_id = '" +
                        entity + "'"),
                  c.participants);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conversations WHERE conversation_id = '" + entity +
                        "' AND status IS NULL"),
                  1);
    }
}

TEST_F(DomainProjection, MessagesKeepOnlyIdsInTheClearAndTheReaderOpensTheirText) {
    auto message = [](std::string id, std::string at, std::string text_value, std::int64_t revision = 1,
                      bool tombstone = false) {
        auto e = envelope("event." + id + "." + std::to_string(revision), "conversations.messages", "message.created",
                          "entity." + id,
                          {{"messageId", id}, {"conversationId", "conv.one"}, {"text", text_value},
                           {"role", "user"}, {"requestId", "req." + id}, {"senderAgentId", 5}, {"format", "markdown"},
                           {"attachmentIds", json::Value::array({"att.1"})}},
                          revision, tombstone);
        e.occurred_at = at;
        return e;
    };
    apply(message("m.b", "2026-03-01T10:00:00Z", "second"));
    apply(message("m.a", "2026-03-01T10:00:00Z", "first"));
    apply(message("m.c", "2026-03-01T10:00:01Z", "third"));
    apply(message("m.d", "2026-03-01T10:00:02Z", "gone", 1, true));
    apply(message("m.c", "2026-03-01T10:00:01Z", "third, edited", 2));

    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE tombstone = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE text IS NULL AND "
                    "attachment_ids_json = '[]' AND metadata_json = '{}' AND sender_agent_id IS NULL AND "
                    "role = 'user' AND format = 'markdown' AND conversation_id = 'conv.one'"),
              4);
    EXPECT_EQ(count("SELECT revision FROM ondova_continuity_messages WHERE message_id = 'm.c'"), 2);
    apply(envelope("event.numbers", "conversations.messages", "message.created", "entity.numbers",
                   {{"messageId", 7}, {"conversationId", 8}, {"text", "numbers"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE message_id = 'entity.numbers' AND "
                    "conversation_id = 'entity.numbers' AND role IS NULL"),
              1);

    const struct {
        const char* name;
        ContinuityMessageCursor cursor;
        std::int64_t count;
        std::vector<std::string> ids;
        std::vector<std::string> texts;
    } cases[] = {
        {"from the start", {"", ""}, 10, {"entity.numbers", "m.a", "m.b", "m.c"}, {"numbers", "first", "second", "third, edited"}},
        {"count 0 reads one", {"", ""}, 0, {"entity.numbers"}, {"numbers"}},
        {"exclusive cursor", {"2026-03-01T10:00:00Z", "m.a"}, 10, {"m.b", "m.c"}, {"second", "third, edited"}},
        {"same time, greater id", {"2026-03-01T10:00:00Z", "m."}, 1, {"m.a"}, {"first"}},
        {"after the last", {"2026-03-01T10:00:01Z", "m.c"}, 10, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = load_continuity_messages_after(db(), c.cursor, c.count);
        ASSERT_TRUE(read) << read.error();
        std::vector<std::string> ids, texts;
        for (const auto& m : *read) {
            ids.push_back(m.message_id);
            texts.push_back(m.text.value_or("<none>"));
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(texts, c.texts);
    }
}

TEST_F(DomainProjection, ReaderClampsToFiveHundredAndRefusesPlainRowsOnceMigrated) {
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 501; ++i) {
        auto e = envelope("event.bulk." + std::to_string(i), "conversations.messages", "message.created",
                          "bulk." + std::to_string(i), {{"conversationId", "conv.bulk"}});
        auto applied = apply_continuity_projection(db(), e);
        ASSERT_TRUE(applied) << applied.error();
    }
    ASSERT_TRUE(db().exec("COMMIT"));
    const auto read = load_continuity_messages_after(db(), {"", ""}, 1000);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 500U);
    EXPECT_FALSE(read->front().text.has_value());

    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_messages SET protected_json = NULL WHERE message_id = 'bulk.0'"));
    const bool migrated = count("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                "'ondova_continuity_crypto_migration_state'") == 1;
    const auto locked = load_continuity_messages_after(db(), {"", ""}, 5);
    if (migrated) {
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), "continuity_crypto.verification_failed: protected storage verification failed; "
                                  "protected data remains locked and no secret values are included");
    } else {
        ASSERT_TRUE(locked) << locked.error();
    }
}

TEST_F(DomainProjection, EveryBindingValueOfASealedRowMustMatchToOpenIt) {
    apply(envelope("event.m", "conversations.messages", "message.created", "msg.one", {{"text", "bound"}}, 3));
    const std::string sql = "SELECT protected_json FROM ondova_continuity_messages";
    ASSERT_TRUE(open_json(sql, "msg.one", "projection.message", 3));
    ASSERT_TRUE(open_json(sql, "msg.one", "projection.message", 3, std::nullopt));
    const struct {
        const char* name;
        std::string row;
        std::string label;
        std::string field;
        std::int64_t revision;
        std::optional<std::string> device;
        std::string account;
    } cases[] = {
        {"row id", "msg.two", "projection.message", "data", 3, "device.phone", "account.42"},
        {"label", "msg.one", "projection.card", "data", 3, "device.phone", "account.42"},
        {"field", "msg.one", "projection.message", "text", 3, "device.phone", "account.42"},
        {"revision", "msg.one", "projection.message", "data", 4, "device.phone", "account.42"},
        {"device", "msg.one", "projection.message", "data", 3, "device.other", "account.42"},
        {"account", "msg.one", "projection.message", "data", 3, "device.phone", "account.43"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_json(sql, c.row, c.label, c.revision, c.device, c.account, c.field);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with("continuity_crypto.authentication_failed")) << opened.error();
    }
}

TEST_F(DomainProjection, CardsGoToTheTableOfTheirKind) {
    const struct {
        const char* name;
        json::Value data;
        const char* table;
        const char* check;
    } cases[] = {
        {"tool without toolName", {{"cardId", "card.tool"}, {"cardKind", "tool"}, {"receiptId", "r.1"}, {"toolState", "running"}},
         "ondova_continuity_tool_cards", "tool_name IS NULL AND receipt_id = 'r.1' AND tool_state = 'running' AND card_json = '{}'"},
        {"rich", {{"cardId", "card.rich"}, {"cardKind", "rich"}, {"title", "T"}, {"body", "B"}, {"messageId", "m.1"}},
         "ondova_continuity_rich_message_blocks", "title IS NULL AND body IS NULL AND block_json = '{}' AND message_id = 'm.1'"},
        {"progress 42", {{"cardId", "card.p1"}, {"cardKind", "activeThinking"}, {"progress", 42}, {"thinkingState", "busy"}},
         "ondova_continuity_active_thinking_cards", "progress = 42 AND thinking_state = 'busy'"},
        {"progress 42.5", {{"cardId", "card.p2"}, {"cardKind", "activeThinking"}, {"progress", 42.5}},
         "ondova_continuity_active_thinking_cards", "progress IS NULL"},
        {"progress as text", {{"cardId", "card.p3"}, {"cardKind", "activeThinking"}, {"progress", "42"}},
         "ondova_continuity_active_thinking_cards", "progress IS NULL"},
        {"progress beyond 64 bits", {{"cardId", "card.p4"}, {"cardKind", "activeThinking"}, {"progress", 18446744073709551615ULL}},
         "ondova_continuity_active_thinking_cards", "progress IS NULL"},
        {"no cardId falls back to the entity", {{"cardKind", "tool"}}, "ondova_continuity_tool_cards", "card_id = 'entity.card6'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entity = "entity.card" + std::to_string(n++);
        apply(envelope("event." + entity, "cards", "card.upserted", entity, c.data));
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE source_entity_id = '" + entity +
                        "' AND " + c.check),
                  1);
    }
    for (const char* kind : {"note", "Tool", ""}) {
        SCOPED_TRACE(kind);
        apply(envelope(std::string("event.kind.") + kind, "cards", "card.upserted", std::string("kind.") + kind,
                       {{"cardKind", kind}}));
    }
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM ondova_continuity_tool_cards) + (SELECT COUNT(*) FROM "
                    "ondova_continuity_rich_message_blocks) + (SELECT COUNT(*) FROM "
                    "ondova_continuity_active_thinking_cards)"),
              7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE entity_id LIKE 'kind.%'"), 3);
}

// A card of a kind with no table is not sealed, but a card id its seal would
// refuse (a NUL byte could make two bindings share their associated data)
// is refused for it as for a card that is written, with the same sentence.
TEST_F(DomainProjection, ACardIdTheSealRefusesIsRefusedWhateverTheKind) {
    const std::string bad_id("card.a\0b", 8);
    std::optional<std::string> sentence;
    for (const char* kind : {"tool", "note", "rich", ""}) {
        SCOPED_TRACE(kind);
        const std::string entity = std::string("entity.nul.") + (*kind ? kind : "none");
        const auto projected =
            project(envelope("event." + entity, "cards", "card.upserted", entity, {{"cardId", bad_id}, {"cardKind", kind}}));
        ASSERT_FALSE(projected);
        if (!sentence) sentence = projected.error();
        EXPECT_EQ(projected.error(), *sentence);
    }
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM ondova_continuity_tool_cards) + (SELECT COUNT(*) FROM "
                    "ondova_continuity_rich_message_blocks)"),
              0);
}

// The entity row seals the payload text the ledger row wrote for the event;
// the projection's own writing of it must give the same bytes, or the two
// rows of one event would hold different texts.
TEST(EntityPayloadText, IsThePayloadsDirectText) {
    json::Value deep = json::Value::object();
    for (int i = 0; i < 100; ++i) deep = {{"d", deep}};
    const struct {
        const char* name;
        json::Value data;
    } cases[] = {
        {"empty object", json::Value::object()},
        {"not an object", json::Value::array({1, "two", nullptr})},
        {"a bare text", "plain"},
        {"null", nullptr},
        {"escapes and controls", {{"text", "q\"\\/\b\f\n\r\t\x01\x1f\x7f\xE2\x80\xA8"}}},
        {"key order by bytes", {{"\xF0\x9F\x98\x80", 1}, {"\xEF\xAC\x81", 2}, {"B", 3}, {"a", 4}, {"_", 5}}},
        {"integer edges", {{"max", std::numeric_limits<std::uint64_t>::max()},
                           {"min", std::numeric_limits<std::int64_t>::min()}}},
        {"doubles", {{"big", 1e21}, {"tiny", 5e-324}, {"negZero", -0.0}, {"whole", 100.0}, {"tenth", 0.1},
                     {"beyond", 1.8446744073709552e19}}},
        {"deep", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ledger::ContinuityDomainEvent payload{"cards", "card.upserted", "card.\"one\"", c.data};
        const auto direct = ledger::to_direct_text(payload);
        const auto own = continuity_entity_payload_text(payload);
        ASSERT_TRUE(direct) << direct.error();
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(*direct, *own);
    }
}

TEST_F(DomainProjection, ReceiptsAreRedactedUnlessExplicitlyFalse) {
    const struct {
        const char* name;
        json::Value redacted;
        bool present;
        int stored;
    } cases[] = {
        {"false", false, true, 0}, {"true", true, true, 1}, {"missing", nullptr, false, 1},
        {"null", nullptr, true, 1}, {"string", "false", true, 1}, {"zero", 0, true, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "receipt." + std::to_string(n++);
        json::Value data = {{"receiptId", id}, {"operationId", "op.1"}, {"status", "done"}, {"summary", "S"}};
        if (c.present) data["redacted"] = c.redacted;
        apply(envelope("event." + id, "receipts", "receipt.recorded", "entity." + id, data));
        EXPECT_EQ(count("SELECT redacted FROM ondova_continuity_receipt_projection WHERE receipt_id = '" + id +
                        "' AND summary IS NULL AND operation_id = 'op.1' AND status = 'done' AND "
                        "artifact_ids_json = '[]' AND metadata_json = '{}'"),
                  c.stored);
    }
}

TEST_F(DomainProjection, AttachmentsWaitForTheirCompleteBlobAndSealTitleAndFileName) {
    add_blob("blob.done", "account.42", "complete");
    add_blob("blob.partial", "account.42", "receiving");
    add_blob("blob.other", "account.43", "complete");
    const struct {
        const char* name;
        json::Value data;
        bool accepted;
    } cases[] = {
        {"missing blob", {{"blobId", "blob.none"}}, false},
        {"partial blob", {{"blobId", "blob.partial"}}, false},
        {"another account's blob", {{"blobId", "blob.other"}}, false},
        {"blob id not a string", {{"blobId", 5}}, true},
        {"no blob", {{"title", "Plan"}}, true},
        {"complete blob", {{"blobId", "blob.done"}, {"title", "Holiday plan"}, {"fileName", "plan.pdf"}, {"mediaType", "application/pdf"}}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "att." + std::to_string(n++);
        json::Value data = c.data;
        data["attachmentId"] = id;
        const auto result = project(envelope("event." + id, "attachments", "attachment.upserted", "entity." + id, data));
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(result.error(), ATTACHMENT_BLOB_INCOMPLETE);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE entity_id = 'entity." + id + "'"), 0);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_attachments"), 3);
    const std::string where = " FROM ondova_continuity_attachments WHERE attachment_id = 'att.5'";
    const auto title = text("SELECT title" + where);
    ASSERT_TRUE(title);
    EXPECT_TRUE(title->starts_with(crypto::FIELD_V3_PREFIX));
    EXPECT_EQ(text("SELECT media_type" + where), "application/pdf");
    crypto::OsContinuityKeyStore store;
    crypto::TalixSensitiveFieldCipher cipher(store);
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = "account.42";
    binding.entity_id = "att.5";
    binding.entity_type = "projection.attachment";
    binding.revision = 1;
    binding.source_device_id = "device.phone";
    for (const auto& [field, column, expected] : {std::tuple{"title", "title", "Holiday plan"},
                                                  std::tuple{"fileName", "file_name", "plan.pdf"}}) {
        SCOPED_TRACE(field);
        binding.field = field;
        const auto opened = cipher.reveal_text(db(), binding, *text(std::string("SELECT ") + column + where));
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, expected);
    }
    EXPECT_FALSE(text("SELECT file_name FROM ondova_continuity_attachments WHERE attachment_id = 'att.4'"));
}

TEST_F(DomainProjection, ContactKindIsAgentOnlyForAgentDotEventTypes) {
    const struct {
        const char* type;
        const char* kind;
    } cases[] = {{"agent.upserted", "agent"}, {"agent.", "agent"}, {"agents.upserted", "contact"},
                 {"agent", "contact"}, {"contact.upserted", "contact"}, {"Agent.upserted", "contact"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string entity = "contact." + std::to_string(n++);
        apply(envelope("event." + entity, "contacts.agents", c.type, entity,
                       {{"agentId", "agent.1"}, {"runtimeId", "rt"}, {"displayName", "Ada"}, {"contactId", 3}}));
        EXPECT_EQ(text("SELECT kind FROM ondova_continuity_contacts_agents WHERE entity_id = '" + entity +
                       "' AND display_name IS NULL AND profile_json = '{}' AND contact_id IS NULL AND "
                       "agent_id = 'agent.1' AND runtime_id = 'rt'"),
                  c.kind);
    }
}

TEST_F(DomainProjection, ProjectEventsAreCheckedInOrderAndGuardedByOwnerAndRevision) {
    auto project_event = [](json::Value data, std::int64_t revision = 1, std::string entity = "project.one",
                            std::string payload_entity = "project.one") {
        auto e = envelope("event." + entity + "." + std::to_string(revision), "projects", "project.upserted", entity,
                          std::move(data), revision);
        e.payload.entity_id = std::move(payload_entity);
        return e;
    };
    const json::Value good = {{"projectId", " project.one "}, {"title", " Garden "}, {"status", "active"},
                              {"summary", "  "}};
    const struct {
        const char* name;
        ledger::ContinuityEventEnvelope event;
        const char* error;
    } refused[] = {
        {"payload entity mismatch", project_event(good, 1, "project.one", "project.two"),
         "continuity project payload entityId does not match the envelope"},
        {"data not an object", project_event(json::Value::array()), "continuity project payload data must be an object"},
        {"blank projectId", project_event({{"projectId", " "}, {"title", ""}}), "continuity project requires payload.data.projectId"},
        {"projectId mismatch before title", project_event({{"projectId", "project.two"}}),
         "continuity project projectId does not match the envelope"},
        {"blank title", project_event({{"projectId", "project.one"}, {"title", "\t"}, {"status", "x"}}),
         "continuity project requires payload.data.title"},
        {"status not a string", project_event({{"projectId", "project.one"}, {"title", "t"}, {"status", 1}}),
         "continuity project requires payload.data.status"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = project(c.event);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
    }

    apply(project_event(good, 2));
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'project.one' AND name = 'Garden' AND kind = 'project' "
                    "AND goal_md IS NULL AND status = 'active' AND owner_account_ref = 'account.42' AND revision = 2 "
                    "AND source_device_id = 'device.phone'"),
              1);
    // An older revision passes the rule's contest only as a loser; called
    // directly (as the projects bridge does) it is dropped without error.
    ASSERT_TRUE(project_continuity_project(db(), project_event({{"projectId", "project.one"}, {"title", "Old"}, {"status", "x"}}, 1)));
    EXPECT_EQ(text("SELECT name FROM projects"), "Garden");

    ASSERT_TRUE(db().execute("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, updated_at) "
                             "VALUES ('project.theirs', 'T', 'project', 's', 'account.43', 1, 'x'), "
                             "('project.free', 'F', 'project', 's', NULL, 3, 'x')"));
    const auto taken = project(project_event({{"projectId", "project.theirs"}, {"title", "Mine"}, {"status", "s"}}, 5,
                                             "project.theirs", "project.theirs"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "project_account_authority_denied: project id belongs to another account");
    EXPECT_EQ(text("SELECT name FROM projects WHERE id = 'project.theirs'"), "T");
    apply(project_event({{"projectId", "project.free"}, {"title", "Adopted"}, {"status", "s"}, {"summary", " Grow "}}, 3,
                        "project.free", "project.free"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'project.free' AND name = 'Adopted' AND "
                    "owner_account_ref = 'account.42' AND goal_md = 'Grow'"),
              1);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

TEST_F(DomainProjection, EventDataNeverReachesAPlainColumnTheFileOrTheWalAndStartUpStillVerifies) {
    const std::string marker = "QUOKKAMARK";
    add_blob("blob.done", "account.42", "complete");
    const ledger::ContinuityEventEnvelope events[] = {
        envelope("e1", "conversations.messages", "conversation.created", "conv.e",
                 {{"title", marker + " title"}, {"participants", json::Value::array({{{"agentId", "a1"}, {"name", marker}}})}}),
        envelope("e2", "conversations.messages", "message.created", "msg.e", {{"text", marker + " text"}, {"conversationId", "conv.e"}}),
        envelope("e3", "cards", "card.upserted", "card.e", {{"cardKind", "rich"}, {"title", marker}, {"body", marker}}),
        envelope("e4", "cards", "card.upserted", "card.f", {{"cardKind", "tool"}, {"input", marker}}),
        envelope("e5", "receipts", "receipt.recorded", "rcpt.e", {{"summary", marker}}),
        envelope("e6", "attachments", "attachment.upserted", "att.e", {{"blobId", "blob.done"}, {"title", marker}, {"fileName", marker + ".pdf"}}),
        envelope("e7", "contacts.agents", "agent.upserted", "agent.e", {{"displayName", marker}, {"profile", {{"bio", marker}}}}),
    };
    for (const auto& e : events) apply(e);

    const auto tables = db().query_all("SELECT name FROM sqlite_master WHERE type = 'table'",
                                       [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(tables);
    for (const auto& table : *tables) {
        if (table == "projects") continue;
        SCOPED_TRACE(table);
        const auto columns = db().query_all("SELECT name FROM pragma_table_info(?1)",
                                            [](const storage::Statement& row) { return row.column_text(0); }, table);
        ASSERT_TRUE(columns);
        for (const auto& column : *columns) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM \"" + table + "\" WHERE instr(CAST(\"" + column + "\" AS BLOB), '" +
                            marker + "') > 0"),
                      0)
                << column;
        }
    }
    const std::string path = db_path().string();
    EXPECT_EQ(file_bytes(path).find(marker), std::string::npos);
    EXPECT_EQ(file_bytes(path + "-wal").find(marker), std::string::npos);

    crypto::OsContinuityKeyStore store;
    const auto verified = crypto::verify_account_bound_continuity_crypto_storage_with_store(db(), store);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->plaintext_field_count, 0U);
    EXPECT_GE(verified->protected_field_count, 8U);
}

}  // namespace domains_test
}  // namespace talix::ondova::communications
