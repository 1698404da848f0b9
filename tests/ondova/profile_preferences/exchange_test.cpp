// The exchange with a phone on a real workspace: every refusal before any
// write, the batch and acknowledgement limits, receipts, replays, the
// all-or-nothing savepoint, and an independent phone (preference_phone.py)
// whose records merge to one winner in every order and which verifies the
// reply once the listener's members and signature are added.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/profile_preferences/exchange.h"
#include "ondova/profile_preferences/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ondova::profile_preferences {
namespace exchange_test {

using testing::record;

constexpr const char* PHONE = "device.ondova.phone.one";

json::Value body_with(const std::vector<AgentProfilePreferenceRecord>& records,
                      std::vector<std::string> acknowledged = {}) {
    json::Value body = json::Value::object();
    body["protocolId"] = "talix.profile-preferences.v1";
    body["accountRef"] = "account.42";
    body["requestId"] = "request.phone.one";
    body["records"] = records_value(records);
    body["acknowledgedRecordIds"] = json::Value::array();
    for (auto& id : acknowledged) body["acknowledgedRecordIds"].push_back(std::move(id));
    return body;
}

std::vector<AgentProfilePreferenceRecord> batch(std::size_t n, const std::string& prefix = "profile.phone.") {
    std::vector<AgentProfilePreferenceRecord> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(record(prefix + std::to_string(i), "agent." + std::to_string(i), 1, PHONE));
    return out;
}

class PreferenceExchangeTest : public testing::PreferenceWorkspaceTest {
protected:
    Result<json::Value> exchange(const json::Value& body, std::string_view device = PHONE) {
        return exchange_profile_preferences(db(), m_authority, device, body);
    }
    std::int64_t rows() {
        return count("SELECT (SELECT COUNT(*) FROM ondova_profile_preference_events) + "
                     "(SELECT COUNT(*) FROM ondova_profile_preference_winners) + "
                     "(SELECT COUNT(*) FROM ondova_profile_preference_peer_receipts)");
    }
};

TEST_F(PreferenceExchangeTest, RefusedRequestsWriteNothing) {
    ASSERT_TRUE(merge_record(db(), "account.42", record("profile.kept", "agent.kept", 1, PHONE), "request.setup"));
    const std::int64_t before = rows();
    using Edit = std::function<void(json::Value&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
    };
    const std::string mismatch = "invalid_profile_preferences: account or protocol mismatch";
    const std::string batch_mismatch = "invalid_profile_preferences: origin or batch size mismatch";
    const std::vector<Case> cases = {
        {"not an object", [](json::Value& b) { b = json::Value::array(); }, mismatch},
        {"other protocol", [](json::Value& b) { b["protocolId"] = "talix.profile-preferences.v2"; }, mismatch},
        {"protocol missing", [](json::Value& b) { b.erase("protocolId"); }, mismatch},
        {"other account", [](json::Value& b) { b["accountRef"] = "account.43"; }, mismatch},
        {"request id missing", [](json::Value& b) { b.erase("requestId"); }, "profile requestId required"},
        {"request id a number", [](json::Value& b) { b["requestId"] = 5; }, "profile requestId required"},
        {"request id not an identifier", [](json::Value& b) { b["requestId"] = "Request.1"; },
         "Continuity requestId is not a contract identifier"},
        {"records missing", [](json::Value& b) { b.erase("records"); }, "profile records required"},
        {"records null", [](json::Value& b) { b["records"] = nullptr; }, "invalid profile preference record"},
        {"record with an unknown member", [](json::Value& b) { b["records"][0]["extra"] = 1; },
         "invalid profile preference record"},
        {"revision as text", [](json::Value& b) { b["records"][0]["revision"] = "1"; }, "invalid profile preference record"},
        {"revision 1.0", [](json::Value& b) { b["records"][0]["revision"] = 1.0; }, "invalid profile preference record"},
        {"revision 0", [](json::Value& b) { b["records"][0]["revision"] = 0; }, "invalid_profile_preferences: invalid revision"},
        {"record id blank", [](json::Value& b) { b["records"][0]["recordId"] = ""; },
         "Continuity recordId is not a contract identifier"},
        {"101 records", [](json::Value& b) { b["records"] = records_value(batch(101)); }, batch_mismatch},
        {"a foreign origin", [](json::Value& b) { b["records"][1]["originDeviceId"] = "device.ondova.phone.two"; },
         batch_mismatch},
        {"acknowledgements null", [](json::Value& b) { b["acknowledgedRecordIds"] = nullptr; },
         "invalid profile acknowledgements"},
        {"acknowledgement a number", [](json::Value& b) { b["acknowledgedRecordIds"] = {1}; },
         "invalid profile acknowledgements"},
        {"1001 acknowledgements", [](json::Value& b) {
             b["acknowledgedRecordIds"] = json::Value::array();
             for (int i = 0; i < 1001; ++i) b["acknowledgedRecordIds"].push_back("profile.kept");
         }, "profile acknowledgement limit exceeded"},
        {"acknowledgement not an identifier", [](json::Value& b) { b["acknowledgedRecordIds"] = {"profile kept"}; },
         "Continuity acknowledgedRecordId is not a contract identifier"},
        {"a reused id with other content third", [](json::Value& b) {
             auto other = record("profile.kept", "agent.kept", 1, PHONE, "Changed");
             b["records"][2] = records_value({other})[0];
         }, "profile_preferences_replay_conflict"},
        {"a text of 129 scalars", [](json::Value& b) {
             b["records"][0]["voicePreferences"]["voiceChoice"] = std::string(129, 'v');
         }, "invalid_profile_preferences: invalid text bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value body = body_with(batch(3), {"profile.kept"});
        c.edit(body);
        const auto answer = exchange(body);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(rows(), before);
        EXPECT_TRUE(db().is_autocommit());
    }
}

TEST_F(PreferenceExchangeTest, ABatchMergesRecordsReceiptsAndAnswersEveryWinner) {
    ASSERT_TRUE(merge_record(db(), "account.42", record("profile.desktop", "agent.desktop", 1, "device.talix.desktop.a"),
                             "request.setup"));
    std::vector<std::string> acks(999, "profile.unknown");
    acks.push_back("profile.desktop");
    const json::Value body = body_with(batch(100), acks);
    const auto first = exchange(body);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["acceptedRecordIds"].size(), 100u);
    EXPECT_EQ((*first)["acceptedRecordIds"][0], "profile.phone.0");
    EXPECT_EQ((*first)["accountRef"], "account.42");
    EXPECT_EQ((*first)["protocolId"], "talix.profile-preferences.v1");
    EXPECT_EQ((*first)["requestId"], "request.phone.one");
    EXPECT_EQ((*first).size(), 5u);
    // Every agent of the account, not only the request's.
    ASSERT_EQ((*first)["records"].size(), 101u);
    EXPECT_EQ((*first)["records"][100]["agentId"], "agent.desktop");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_peer_receipts WHERE device_id = '" +
                    std::string(PHONE) + "' AND record_id = 'profile.desktop'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_peer_receipts"), 1);
    EXPECT_EQ(text("SELECT source_request_id FROM ondova_profile_preference_events WHERE record_id = 'profile.phone.7'"),
              "request.phone.one");

    // The same batch again answers the same and writes nothing.
    const std::int64_t before = rows();
    const auto again = exchange(body);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(rows(), before);

    // No records, acknowledgements absent: accepted, nothing written.
    json::Value empty = body_with({});
    empty.erase("acknowledgedRecordIds");
    const auto none = exchange(empty);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE((*none)["acceptedRecordIds"].empty());
    EXPECT_EQ((*none)["records"].size(), 101u);
    EXPECT_EQ(rows(), before);
}

TEST_F(PreferenceExchangeTest, AnAccountChangeEndsTheExchange) {
    const auto captured = m_authority;
    sign_in(43);
    const auto answer = exchange_profile_preferences(db(), captured, PHONE, body_with(batch(2)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "account_authority_changed: retry under the current account");
    EXPECT_EQ(rows(), 0);
}

TEST_F(PreferenceExchangeTest, AnIndependentPhoneMergesToOneWinnerInEveryOrderAndVerifiesTheSignedReply) {
    const auto script = talix::test::in_source_tree("tests/ondova/profile_preferences/preference_phone.py");
    const auto made = talix::test::run_checked({"python3", script, "records", "account.42"});
    ASSERT_TRUE(made) << made.error();
    const auto plan = json::parse_strict(*made);
    ASSERT_TRUE(plan) << plan.error();
    const json::Value& bodies = (*plan)["bodies"];
    const json::Value& expected = (*plan)["winners"];

    json::Value last_reply;
    for (const auto& order : (*plan)["orders"]) {
        SCOPED_TRACE(::testing::Message() << "order " << *json::write_compact(order));
        ASSERT_TRUE(db().exec("DELETE FROM ondova_profile_preference_events; DELETE FROM ondova_profile_preference_winners"));
        for (const auto& index : order) {
            const json::Value& body = bodies[index.get<std::size_t>()];
            const auto answer = exchange(body, body["device"].get<std::string>());
            ASSERT_TRUE(answer) << answer.error();
            last_reply = *answer;
        }
        json::Value winners = json::Value::object();
        for (const auto& r : last_reply["records"]) winners[r["agentId"].get<std::string>()] = r["recordId"];
        EXPECT_EQ(winners, expected);
        // Replaying every body writes nothing more.
        const std::int64_t before = rows();
        for (const auto& body : bodies) ASSERT_TRUE(exchange(body, body["device"].get<std::string>()));
        EXPECT_EQ(rows(), before);
    }

    // What the listener adds and signs, verified by the phone.
    identity::OsOndovaSigningKeyStore store;
    const auto installation = identity::ensure_ondova_installation_identity_with_store(db(), store);
    ASSERT_TRUE(installation) << installation.error();
    const auto key = identity::ondova_signing_key(*installation, store);
    ASSERT_TRUE(key) << key.error();
    last_reply["responderDeviceId"] = installation->device_id;
    last_reply["requestingDeviceId"] = bodies[0]["device"];
    last_reply["capability"] = EXCHANGE_CAPABILITY;
    const auto signature = identity::sign_ondova_value(last_reply, *key, installation->public_key.key_id);
    ASSERT_TRUE(signature) << signature.error();
    last_reply["signature"] = *signature;
    const auto reply_file = m_dir->path() / "reply.json";
    std::ofstream(reply_file) << *json::write_compact(last_reply);
    const auto verified = talix::test::run_checked(
        {"python3", script, "verify", installation->public_key.value, reply_file.string(), expected.dump()});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, "verified\n");
}

}  // namespace exchange_test
}  // namespace talix::ondova::profile_preferences
