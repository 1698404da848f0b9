// The state document as one JSON text: the fresh document, defaults of a
// sparse one, byte order of maps, refusals at any depth, the numbering of
// events, the bound of accepted request ids and the per-account accessors.
#include "velmarr/state/store.h"

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace store_test {

const std::string SESSION_JSON = R"({"id":"ses-1","title":"T","projectPath":"/p","runtime":"codex",)"
                                 R"("modelId":"m","status":"idle","createdAt":1,"updatedAt":1})";

std::string document_with_record(std::string_view record_body) {
    return R"({"schemaVersion":8,"sessions":{"ses-1":{)" + std::string(record_body) + "}}}";
}

SessionRecord record(std::string owner) {
    SessionRecord r;
    r.owner_account_ref = std::move(owner);
    r.session.id = "ses-1";
    r.session.title = "T";
    r.session.status = "idle";
    return r;
}

QueuedTurn carried(std::string id) {
    QueuedTurn t;
    t.request_id = std::move(id);
    return t;
}

TEST(VelmarrStore, FreshDocumentBytes) {
    EXPECT_EQ(write_store_text(VelmarrStore::fresh()).value(),
              R"({"schemaVersion":8,"legacySessionsOwnerAccountRef":null,"activeModelId":"claude-fable-5",)"
              R"("pendingModelId":null,"accountModels":{},"accountSkills":{},"sessions":{}})");
}

TEST(VelmarrStore, SparseDocumentsTakeTheDefaults) {
    auto empty = read_store_text("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->schema_version, 1u);
    EXPECT_EQ(empty->active_model_id, "claude-fable-5");
    EXPECT_FALSE(empty->legacy_sessions_owner_account_ref);
    EXPECT_TRUE(empty->sessions.empty());

    auto nulls = read_store_text(R"({"legacySessionsOwnerAccountRef":null,"pendingModelId":null,"extra":[1],)"
                                 R"("accountSkills":{"account.1":{}}})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->pending_model_id);
    EXPECT_EQ(nulls->account_skills.at("account.1"), AccountSkillState{});
    EXPECT_TRUE(nulls->account_skills.at("account.1").delegate_enabled);
    // The unknown key is gone at the next write.
    EXPECT_EQ(write_store_text(*nulls).value().find("extra"), std::string::npos);

    auto only_session = read_store_text(document_with_record(R"("session":)" + SESSION_JSON));
    ASSERT_TRUE(only_session) << only_session.error();
    const auto& r = only_session->sessions.at("ses-1");
    EXPECT_EQ(r.owner_account_ref, "");
    EXPECT_EQ(r.next_seq, 0u);
    EXPECT_EQ(dispatcher::write_text(r).value(),
              R"({"ownerAccountRef":"","activeSkillId":null,"continuityConversationId":null,"session":)" +
                  dispatcher::write_text(r.session).value() +
                  R"(,"events":[],"nextSeq":0,"nativeSessions":{},"pendingTurns":[],"inflightQueuedBatch":[],)"
                  R"("acceptedRequestIds":[],"workOrders":[],"backgroundJobs":[]})");
}

TEST(VelmarrStore, BadDocumentsAreRefusedWithTheReadersSentence) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view error_start;
    };
    const Case cases[] = {
        {"events given twice", document_with_record(R"("session":)" + SESSION_JSON + R"(,"events":[],"events":[])"),
         "duplicate field `events`"},
        {"a repeated key inside an event",
         document_with_record(R"("session":)" + SESSION_JSON + R"(,"events":[{"kind":"a","kind":"b"}])"),
         "duplicate field `kind`"},
        {"a repeated key of a map", R"({"accountModels":{"account.1":{},"account.1":{}}})",
         "duplicate field `account.1`"},
        {"a record without its session", document_with_record(R"("ownerAccountRef":"account.1")"),
         "missing field `session`"},
        {"a session without status",
         document_with_record(R"("session":{"id":"s","title":"t","projectPath":"/p","runtime":"codex",)"
                              R"("modelId":"m","createdAt":1,"updatedAt":1})"),
         "missing field `status`"},
        {"null for a value that is not optional", R"({"activeModelId":null})",
         "invalid type: null, expected a string"},
        {"a version of the wrong type", R"({"schemaVersion":"8"})", "invalid type: a string"},
        {"a version beyond 32 bits", R"({"schemaVersion":4294967296})", "invalid value: integer out of range"},
        {"a second value", "{} {}", "trailing characters"},
        {"a byte after the value", "{}\v", "trailing characters"},
        {"not an object", "true", "invalid type: a boolean, expected struct VelmarrStore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_store_text(c.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
    }
    // Only the four JSON white-space characters may surround the value.
    EXPECT_TRUE(read_store_text(" \t\r\n{}\r\n\t "));
}

TEST(VelmarrStore, MapsAreWrittenInByteOrder) {
    VelmarrStore store = VelmarrStore::fresh();
    store.account_models["account.9"].active_model_id = "nine";
    store.account_models["account.10"].active_model_id = "ten";
    store.account_skills["account.9"].enabled_skills = {{"zeta", true}, {"Alpha", false}};
    const std::string text = write_store_text(store).value();
    EXPECT_LT(text.find("account.10"), text.find("account.9"));
    EXPECT_NE(text.find(R"("enabledSkills":{"Alpha":false,"zeta":true})"), std::string::npos) << text;
}

TEST(VelmarrStore, ReadingRaisesNextSeqToTheHighestStoredSeq) {
    // A record written without nextSeq would number its next event 1 again.
    auto store = read_store_text(document_with_record(
        R"("session":)" + SESSION_JSON + R"(,"events":[{"seq":4},{"kind":"x"},"odd",{"seq":9},{"seq":-1}])"));
    ASSERT_TRUE(store) << store.error();
    auto& r = store->sessions.at("ses-1");
    EXPECT_EQ(r.next_seq, 9u);
    ASSERT_TRUE(push_event(r, json::Value{{"kind", "user_message"}}));
    EXPECT_EQ(r.events.back()["seq"], 10u);

    // A nextSeq above the events stays.
    auto above = read_store_text(
        document_with_record(R"("session":)" + SESSION_JSON + R"(,"events":[{"seq":2}],"nextSeq":7)"));
    ASSERT_TRUE(above) << above.error();
    EXPECT_EQ(above->sessions.at("ses-1").next_seq, 7u);
}

TEST(VelmarrStore, TheOldPairedModeReadsAsTheCurrentOne) {
    auto store = read_store_text(document_with_record(
        R"("session":)" + SESSION_JSON +
        R"(,"workOrders":[{"id":"w","sessionId":"ses-1","mode":"tandem","status":"queued","instruction":"i",)"
        R"("modelId":"m","createdAt":1,"updatedAt":1}],"pendingTurns":[{"requestId":"r","text":"t",)"
        R"("attachments":[],"queuedAt":1,"workOrderId":"w","workOrderMode":"tandem"}])"));
    ASSERT_TRUE(store) << store.error();
    const auto& r = store->sessions.at("ses-1");
    EXPECT_EQ(r.work_orders.at(0).mode, "vantra");
    EXPECT_EQ(r.pending_turns.at(0).work_order_mode, std::optional<std::string>("vantra"));
}

TEST(VelmarrStore, PushEventStampsAndOrdersKeys) {
    SessionRecord r = record("account.1");
    r.session.updated_at = 0;
    ASSERT_TRUE(push_event(r, json::Value{{"text", "hi"}, {"kind", "user_message"}, {"seq", 99}, {"sessionId", "x"}}));
    EXPECT_EQ(r.next_seq, 1u);
    const auto& event = r.events.back();
    EXPECT_EQ(event["seq"], 1u);
    EXPECT_EQ(event["sessionId"], "ses-1");
    EXPECT_GT(event["at"].get<std::uint64_t>(), 0u);
    EXPECT_GT(r.session.updated_at, 0u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "seq", "sessionId", "text"}));
    EXPECT_EQ(push_event(r, json::Value::array()).error(), "Velmarr events are objects");
    EXPECT_EQ(r.events.size(), 1u);
}

TEST(VelmarrStore, AcceptedRequestIdsStayBounded) {
    SessionRecord r = record("account.1");
    for (int i = 0; i < 128; ++i) remember_request_id(r, "id-" + std::to_string(i));
    remember_request_id(r, "id-5");
    EXPECT_EQ(r.accepted_request_ids.size(), 128u);

    // The 129th id drops the oldest one no turn carries.
    r.pending_turns = {carried("id-0")};
    r.inflight_queued_batch = {carried("id-1")};
    remember_request_id(r, "id-128");
    ASSERT_EQ(r.accepted_request_ids.size(), 128u);
    EXPECT_EQ(r.accepted_request_ids[0], "id-0");
    EXPECT_EQ(r.accepted_request_ids[1], "id-1");
    EXPECT_EQ(r.accepted_request_ids[2], "id-3");
    EXPECT_EQ(r.accepted_request_ids.back(), "id-128");

    // When every id is carried, the list grows past the bound.
    r.pending_turns.clear();
    for (const auto& id : r.accepted_request_ids) r.pending_turns.push_back(carried(id));
    r.pending_turns.push_back(carried("id-extra"));
    remember_request_id(r, "id-extra");
    EXPECT_EQ(r.accepted_request_ids.size(), 129u);

    // Regression: a new id no turn carries (a turn started directly) was the
    // one dropped once every older id was carried, so its retry ran twice.
    remember_request_id(r, "id-direct");
    EXPECT_EQ(r.accepted_request_ids.back(), "id-direct");
    EXPECT_EQ(r.accepted_request_ids.size(), 130u);
    // Once older ids are no longer carried, the oldest of them go first and
    // the newest stays.
    r.pending_turns.clear();
    remember_request_id(r, "id-next");
    ASSERT_EQ(r.accepted_request_ids.size(), 128u);
    EXPECT_EQ(r.accepted_request_ids.back(), "id-next");
    EXPECT_EQ(r.accepted_request_ids[r.accepted_request_ids.size() - 2], "id-direct");
    EXPECT_EQ(r.accepted_request_ids.front(), "id-1");  // still in flight
    EXPECT_EQ(r.accepted_request_ids[1], "id-5");
}

TEST(VelmarrStore, SessionsAndSettingsAreFoundOnlyForTheirAccount) {
    VelmarrStore store = VelmarrStore::fresh();
    store.sessions.emplace("ses-1", record("account.1"));
    struct Case {
        std::string_view name;
        std::string_view id;
        std::string_view account;
        bool found;
    };
    const Case cases[] = {
        {"owner", "ses-1", "account.1", true},
        {"another account", "ses-1", "account.2", false},
        {"an account whose reference only starts the same", "ses-1", "account.10", false},
        {"unknown id", "ses-2", "account.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = owned_session(store, c.id, c.account);
        auto found_mut = owned_session_mut(store, c.id, c.account);
        EXPECT_EQ(found.has_value(), c.found);
        EXPECT_EQ(found_mut.has_value(), c.found);
        if (!c.found) {
            EXPECT_EQ(found.error(), "Velmarr session was not found.");
            EXPECT_EQ(found_mut.error(), "Velmarr session was not found.");
        }
    }

    store.active_model_id = "gpt-5.6-ziz";
    EXPECT_EQ(account_model(store, "account.3").active_model_id, "claude-fable-5");
    EXPECT_TRUE(account_skill(store, "account.3").delegate_enabled);
    EXPECT_TRUE(store.account_models.empty());
    EXPECT_TRUE(store.account_skills.empty());
    account_model_mut(store, "account.3").pending_model_id = "m";
    account_skill_mut(store, "account.3").delegate_enabled = false;
    EXPECT_EQ(store.account_models.at("account.3").active_model_id, "claude-fable-5");
    EXPECT_EQ(account_model(store, "account.3").pending_model_id, std::optional<std::string>("m"));
    EXPECT_FALSE(account_skill(store, "account.3").delegate_enabled);
}

}  // namespace store_test
}  // namespace talix::velmarr
