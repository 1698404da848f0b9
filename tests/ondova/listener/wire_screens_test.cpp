// The artifact screens of the sync routes, the peer-error outcome of a
// route, the reply wrappers and the JSON-only body rule of push and ack.
#include <gtest/gtest.h>

#include "ondova/listener/sync_routes.h"
#include "ondova/listener/wire_screens.h"

namespace talix::ondova::listener {
namespace wire_screens_test {

ledger::ContinuityEventEnvelope event(std::string stream, std::string domain, json::Value data) {
    ledger::ContinuityEventEnvelope e;
    e.stream_id = std::move(stream);
    e.payload.domain = std::move(domain);
    e.payload.data = std::move(data);
    return e;
}

json::Value owned(const char* account) { return {{"ownerAccountRef", account}}; }

TEST(WireScreensTest, ArtifactStreamAccess) {
    const struct {
        const char* stream;
        const char* error;
    } cases[] = {
        {"stream.talix.artifacts", "artifact_continuity_legacy_stream: legacy artifact stream is quarantined"},
        {"stream.talix.artifacts.", "artifact owner account ref is invalid"},
        {"stream.talix.artifacts.account.07", "artifact owner account ref is invalid"},
        {"stream.talix.artifacts.account.8", "artifact_continuity_stream_forbidden: artifact stream belongs to another account"},
        {"stream.talix.artifacts.account.7", nullptr},
        {"stream.talix.artifactsaccount.7", nullptr},
        {"stream.memory.account.7", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const auto checked = validate_artifact_stream_access(c.stream, "account.7");
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST(WireScreensTest, ArtifactPushOwnership) {
    const std::string own = "stream.talix.artifacts.account.7";
    const struct {
        const char* name;
        std::string stream;
        std::vector<ledger::ContinuityEventEnvelope> events;
        const char* error;
    } cases[] = {
        {"own artifact stream, own files", own, {event(own, "files", owned("account.7")), event(own, "edocs", owned("account.7"))},
         nullptr},
        {"legacy stream", "stream.talix.artifacts", {}, "artifact_continuity_legacy_stream: legacy artifact stream is quarantined"},
        {"memory event on the artifact stream, before owners",
         own, {event(own, "files", json::Value::object()), event(own, "memory", json::Value::object())},
         "artifact_continuity_domain_mismatch: artifact streams only accept artifact domains"},
        {"owner missing", own, {event(own, "attachments", {{"ownerAccountRef", 7}})},
         "artifact_continuity_owner_required: ownerAccountRef is required"},
        {"owner not canonical", own, {event(own, "documents", owned("account.007"))},
         "artifact owner account ref is invalid"},
        {"owner another account", own, {event(own, "files", owned("account.8"))},
         "artifact_continuity_owner_mismatch: event owner is not the active account"},
        {"files event on the memory stream", "stream.memory.account.7",
         {event("stream.memory.account.7", "files", owned("account.7"))},
         "artifact_continuity_stream_mismatch: artifact stream is not account-owned"},
        {"the editable documents word of the wire model", "stream.memory.account.7",
         {event("stream.memory.account.7", "codes", owned("account.8")), event("stream.memory.account.7", "edocs", owned("account.8"))},
         "artifact_continuity_owner_mismatch: event owner is not the active account"},
        {"other domains are not looked at", "stream.memory.account.7",
         {event("stream.memory.account.7", "memory", json::Value::array())}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ledger::ContinuityPush push;
        push.stream_id = c.stream;
        push.events = c.events;
        const auto checked = validate_artifact_push_ownership(push, "account.7");
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST(WireScreensTest, PeerErrorOutcomeOfARoute) {
    using Kind = PeerErrorUpdate::Kind;
    const json::Value conflict_other = {{"rule", "hash-chain"}, {"detail", json::Value::object()}};
    const json::Value out_of_order = {
        {"rule", "stream-sequence-out-of-order"},
        {"detail", {{"expectedSequence", 4}, {"rejectedEnvelope", {{"streamSequence", 9}}}}}};
    const json::Value numbers_missing = {{"rule", "stream-sequence-out-of-order"}, {"detail", {{"expectedSequence", 1.5}}}};
    const json::Value gap = {{"streamId", "s"}};
    const std::string gap_text =
        "continuity_gap_detected: the peer skipped one or more required stream sequences; missing events were not "
        "accepted";
    const struct {
        const char* name;
        Result<RouteReply> outcome;
        Kind kind;
        std::string text;
    } cases[] = {
        {"error text", fail("forbidden_scope: nope"), Kind::record, "forbidden_scope: nope"},
        {"adopted baseline keeps", RouteReply{202, {{"baselineAdopted", true}, {"gaps", {gap}}}}, Kind::keep, ""},
        {"first out-of-order conflict",
         RouteReply{202, {{"conflicts", {conflict_other, out_of_order, numbers_missing}}, {"gaps", {gap}}}},
         Kind::record, "stream_sequence_out_of_order: rejected event sequence 9 because the next required sequence was 4"},
        {"numbers missing", RouteReply{202, {{"conflicts", {numbers_missing}}}}, Kind::record,
         "stream_sequence_out_of_order: rejected event sequence unknown because the next required sequence was unknown"},
        {"gaps", RouteReply{200, {{"conflicts", {conflict_other}}, {"gaps", {gap}}}}, Kind::record, gap_text},
        {"clean reply clears", RouteReply{200, {{"conflicts", json::Value::array()}, {"gaps", json::Value::array()}}},
         Kind::clear, ""},
        {"a value without those members clears", RouteReply{200, {{"requests", json::Value::array()}}}, Kind::clear, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto update = continuity_peer_error_update(c.outcome);
        EXPECT_EQ(update.kind, c.kind);
        EXPECT_EQ(update.text, c.text);
    }
}

TEST(WireScreensTest, ReplyWrappersAndJsonBodies) {
    ledger::ContinuityAppendReceipt receipt;
    receipt.accepted_event_ids = {"event.one"};
    auto wrapped = continuity_protocol_response(receipt);
    ASSERT_TRUE(wrapped) << wrapped.error();
    EXPECT_EQ((*wrapped)["protocolId"], "corvantis.continuity.sync.v1");
    EXPECT_EQ((*wrapped)["version"], 1);
    EXPECT_EQ((*wrapped)["messageType"], "pushReceipt");
    EXPECT_EQ((*wrapped)["acceptedEventIds"], json::Value({"event.one"}));
    auto page = continuity_protocol_response(ledger::ContinuityPullPage{});
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["messageType"], "pullResponse");
    EXPECT_EQ((*page)["hasMore"], false);

    const struct {
        const char* type;
        bool json;
    } types[] = {
        {"application/json", true},        {"Application/JSON; charset=utf-8", true},
        {" application/json ", true},      {"text/plain", false},
        {"application/x-www-form-urlencoded", false}, {"multipart/form-data; boundary=x", false},
        {"application/jsonp", false},      {"", false},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        EXPECT_EQ(is_json_content_type({{"content-type", t.type}}), t.json);
    }
    EXPECT_FALSE(is_json_content_type({}));
}

}  // namespace wire_screens_test
}  // namespace talix::ondova::listener
