// The pairing consume end to end on a real workspace: the phone's proof of
// key possession, the trust records and the signed reply, the failures in
// check order, replays, two consumes racing for one code, and the peer
// error the HTTP entry records.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ids.h"
#include "crypto/base64.h"
#include "ondova/identity/signature.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ondova/commands/command_table.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/expiry.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/setup_code.h"
#include "fixture.h"
#include "support/file_text.h"

namespace talix::ondova::pairing {
namespace consume_test {

using testing::Phone;
using testing::ready_server;

class PairingConsumeTest : public testing::PairingWorkspaceTest {
protected:
    Result<json::Value> consume(const json::Value& body, const QueryParameters& query = {}) {
        return consume_ondova_pairing_for_store(db(), ready_server(), query, body);
    }

    bool cached(const std::string& code) {
        auto found = ondova_setup_code_cache().with_locked("poisoned", [&](SetupCodeMap& cache) {
            for (const auto& [id, value] : cache)
                if (value.reveal() == code) return true;
            return false;
        });
        return found.value_or(false);
    }
};

TEST_F(PairingConsumeTest, PhonePairsAndTheReplyVerifiesUnderTheInstallationKey) {
    const std::string code = create_code();
    const Phone phone = Phone::make();
    json::Value body = phone.consume_body(code);
    body["peerCallbackUrl"] = "http://192.168.1.20:7788/";
    phone.resign(body);
    auto reply = consume(body);
    ASSERT_TRUE(reply) << reply.error();

    EXPECT_EQ((*reply)["status"], "consumed");
    EXPECT_EQ((*reply)["setupCodeHash"], sha256_hex(code));
    EXPECT_EQ((*reply)["trustRecord"]["trustRevision"], 1);
    const std::string trust_id = (*reply)["trustRecord"]["trustId"];
    EXPECT_TRUE(trust_id.starts_with("trust.ondova.phone.") && trust_id.size() == 19 + 32) << trust_id;
    const std::string session_id = (*reply)["session"]["sessionId"];
    EXPECT_TRUE(session_id.starts_with("session.continuity.") && session_id.size() == 19 + 32) << session_id;
    EXPECT_EQ((*reply)["peerDevice"]["publicKey"]["keyId"], m_identity.public_key.key_id);

    json::Value unsigned_reply = *reply;
    const std::string signature = unsigned_reply["signature"]["value"];
    EXPECT_EQ(unsigned_reply["signature"]["keyId"], m_identity.public_key.key_id);
    unsigned_reply.erase("signature");
    EXPECT_TRUE(identity::verify_ondova_signature(m_identity.public_key, unsigned_reply, signature));
    unsigned_reply["consumedAt"] = "2000-01-01T00:00:00Z";
    EXPECT_FALSE(identity::verify_ondova_signature(m_identity.public_key, unsigned_reply, signature));

    EXPECT_EQ(text("SELECT status || '|' || paired_device_id || '|' || consume_id FROM ondova_pairing_bootstraps"),
              "consumed|" + phone.device_id + "|consume.phone.one");
    EXPECT_EQ(text("SELECT state || '|' || public_key_id || '|' || scopes_json FROM ondova_trusted_devices"),
              "trusted|" + phone.key_id + R"(|["sync.push","sync.pull","sync.ack","pairing.trust"])");
    EXPECT_EQ(text("SELECT device_binding_key_id FROM ondova_device_sessions WHERE session_id = '" + session_id + "'"),
              phone.key_id);
    EXPECT_EQ(text("SELECT pairing_status || '|' || sync_mode || '|' || peer_callback_url FROM ondova_sync_state "
                   "WHERE owner_account_ref = 'account.42'"),
              "paired|two_way_pending|http://192.168.1.20:7788");
    EXPECT_EQ(text("SELECT status FROM ondova_devices WHERE id = '" + phone.device_id + "'"), "paired");
    EXPECT_FALSE(cached(code));

    // The same consume again is a replay, not a second reply.
    auto again = consume(body);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "pairing_replay: setup code has already been consumed or expired");
}

TEST_F(PairingConsumeTest, RepairingAKnownDeviceKeepsItsTrustAndEndsOldSessions) {
    const Phone phone = Phone::make();
    auto first = consume(phone.consume_body(create_code()));
    ASSERT_TRUE(first) << first.error();
    exec("UPDATE ondova_trusted_devices SET state = 'revoked', revoked_at = '2026-01-01T00:00:00Z'");
    exec("UPDATE ondova_sync_state SET peer_callback_url = 'http://192.168.1.20:7788'");

    // The same device id with a new key.
    Phone renewed = Phone::make();
    renewed.device_id = phone.device_id;
    renewed.key_id = "key.ondova.phone.renewed";
    auto second = consume(renewed.consume_body(create_code(), "account.42", "consume.phone.two"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["trustRecord"]["trustId"], (*first)["trustRecord"]["trustId"]);
    EXPECT_EQ((*second)["trustRecord"]["trustRevision"], 2);
    EXPECT_EQ(text("SELECT state || '|' || ifnull(revoked_at, 'open') || '|' || public_key_id FROM ondova_trusted_devices"),
              "trusted|open|key.ondova.phone.renewed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_device_sessions WHERE revoked_at IS NULL"), 1);
    EXPECT_EQ(text("SELECT device_binding_key_id FROM ondova_device_sessions WHERE revoked_at IS NULL"),
              "key.ondova.phone.renewed");
    EXPECT_EQ(text("SELECT peer_callback_url FROM ondova_sync_state WHERE owner_account_ref = 'account.42'"), "<null>");
}

// Failures past the request checks, each leaving the bootstrap claimable
// unless the row says otherwise.
TEST_F(PairingConsumeTest, FailuresInCheckOrderLeaveNothingBehind) {
    const Phone phone = Phone::make();
    const Phone stranger = Phone::make("stranger");
    using Prepare = std::function<json::Value(const std::string& code)>;
    const struct {
        const char* name;
        Prepare prepare;
        const char* error;
    } cases[] = {
        {"wrong signature",
         [&](const std::string& code) {
             json::Value body = phone.consume_body(code);
             body["proof"]["signature"] = stranger.consume_body(code)["proof"]["signature"];
             return body;
         },
         "invalid_pairing_proof: "},
        {"other account", [&](const std::string& code) { return phone.consume_body(code, "account.43"); },
         "account_authority_denied: request belongs to another account"},
        {"callback of this desktop",
         [&](const std::string& code) {
             json::Value body = phone.consume_body(code);
             body["peerCallbackUrl"] = "https://10.213.0.1:8443/";
             phone.resign(body);
             return body;
         },
         "invalid_peer_callback: callback URL must be distinct from this desktop"},
        {"unknown code", [&](const std::string&) { return phone.consume_body("ZZZZ-ZZZZ-ZZZ2"); },
         "pairing_code_invalid: setup code is invalid, expired, or already removed"},
        {"requested long before",
         [&](const std::string& code) {
             json::Value body = phone.consume_body(code);
             body["requestedAt"] = rfc3339_from(std::chrono::system_clock::now() - std::chrono::seconds(400));
             phone.resign(body);
             return body;
         },
         "invalid_pairing_request: requestedAt is outside the bootstrap window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = create_code();
        auto refused = consume(c.prepare(code));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
        EXPECT_EQ(refused.error().find(code), std::string::npos);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 1);
        EXPECT_TRUE(cached(code)) << "a failed consume leaves the shown code usable";
    }
}

TEST_F(PairingConsumeTest, ExpiredAndReusedConsumeIds) {
    const Phone phone = Phone::make();
    const std::string code = create_code();
    exec("UPDATE ondova_pairing_bootstraps SET expires_at = '" + now_rfc3339() + "'");
    auto expired = consume(phone.consume_body(code));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "pairing_code_expired: setup code has expired");

    ASSERT_TRUE(consume(phone.consume_body(create_code())));
    const Phone other = Phone::make("two");
    auto reused = consume(other.consume_body(create_code(), "account.42", "consume.phone.one"));
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "pairing_replay: consumeId has already been accepted");
}

TEST_F(PairingConsumeTest, FormAndQueryBodiesPairLikeJson) {
    const Phone phone = Phone::make();
    const std::string code = create_code();
    json::Value body = phone.consume_body(code);
    body.erase("setupCode");
    auto reply = consume(body, {{"c", code}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["setupCodeHash"], sha256_hex(code));
}

TEST_F(PairingConsumeTest, TwoConsumesOfOneCodeRaceAndExactlyOnePairs) {
    const std::string code = create_code();
    const Phone first = Phone::make("first");
    const Phone second = Phone::make("second");
    const json::Value bodies[] = {first.consume_body(code, "account.42", "consume.first"),
                                  second.consume_body(code, "account.42", "consume.second")};
    Result<json::Value> results[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto connection = open();
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            results[i] = consume_ondova_pairing_for_store(connection, ready_server(), {}, bodies[i]);
        });
    }
    for (auto& thread : threads) thread.join();
    const int paired = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
    ASSERT_EQ(paired, 1);
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_TRUE(loser.error().starts_with("pairing_replay: ")) << loser.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices"), 1);
}

// Regression: a consume refused before its setup code matched (which any
// local program can send, naming any device) set the phone link's last peer
// error. Only a consume whose code matched records one now.
TEST_F(PairingConsumeTest, HttpEntryRecordsARedactedPeerErrorOnlyOnceTheCodeMatched) {
    const Phone phone = Phone::make();
    const std::string code = create_code();
    const auto peer_error = [&] {
        return text("SELECT ifnull(last_peer_error_code || '|' || last_peer_error_device_id, 'empty') "
                    "FROM ondova_sync_state WHERE owner_account_ref = 'account.42'");
    };
    json::Value bad = phone.consume_body(code);
    bad["unexpected"] = code;
    ASSERT_FALSE(consume_ondova_pairing(ready_server(), {}, bad));
    json::Value guessed = Phone::make().consume_body("WRONG-CODE");
    ASSERT_FALSE(consume_ondova_pairing(ready_server(), {}, guessed));
    const std::string before = peer_error();
    EXPECT_TRUE(before == "empty" || before == "<none>") << before;

    const json::Value body = phone.consume_body(code);
    auto paired = consume_ondova_pairing(ready_server(), {}, body);
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(peer_error(), "empty");

    // The same code again: it matched, so the refusal is the phone's own.
    ASSERT_FALSE(consume_ondova_pairing(ready_server(), {}, body));
    EXPECT_EQ(peer_error(), "pairing_replay|" + phone.device_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE instr(last_peer_error_message, '" + code + "') > 0"),
              0);
}

// The clear code lives only in memory: after a failed and a successful
// consume through the HTTP entry (which rewrites the snapshots), no file of
// the workspace holds it, the database's write-ahead log included.
TEST_F(PairingConsumeTest, NoFileOfTheWorkspaceHoldsTheSetupCode) {
    const Phone phone = Phone::make();
    const std::string code = create_code();
    json::Value bad = phone.consume_body(code);
    bad["note"] = "code " + code;
    ASSERT_FALSE(consume_ondova_pairing(ready_server(), {}, bad));
    ASSERT_TRUE(consume_ondova_pairing(ready_server(), {}, phone.consume_body(code)));
    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir->path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(file);
        EXPECT_EQ(bytes.find(code), std::string::npos) << entry.path();
        ++scanned;
    }
    EXPECT_GT(scanned, 3u);
}

// Through the dispatcher, as the interface calls it.
TEST_F(PairingConsumeTest, ClearCommandReportsAFailedClear) {
    dispatcher::testing::MainQueue main;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [&main](dispatcher::Task task) { main.post(std::move(task)); });
    auto created = dispatcher::Dispatcher::create({commands::command_table()}, std::make_shared<dispatcher::StateRegistry>(),
                                                  executor);
    ASSERT_TRUE(created) << created.error();
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    const auto clear = [&] {
        auto answers = dispatcher::testing::call_and_wait(*created, main, "clear_ondova_peer_error",
                                                          json::Value::object(), app);
        EXPECT_EQ(answers.size(), 1u);
        return answers.at(0);
    };

    exec("UPDATE ondova_sync_state SET last_peer_error_code = 'bad', last_peer_error_message = 'm', "
         "last_peer_error_at = '2026-01-01T00:00:00Z', updated_at = '2026-01-01T00:00:00Z'");
    const auto cleared = clear();
    EXPECT_EQ(cleared.status, dispatcher::ReplyStatus::resolved);
    EXPECT_EQ(cleared.value.dump(), R"({"ok":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE last_peer_error_code IS NULL "
                    "AND updated_at <> '2026-01-01T00:00:00Z'"),
              1);
    exec("UPDATE ondova_sync_state SET updated_at = '2026-01-02T00:00:00Z'");
    EXPECT_EQ(clear().status, dispatcher::ReplyStatus::resolved);
    EXPECT_EQ(text("SELECT updated_at FROM ondova_sync_state WHERE owner_account_ref = 'account.42'"),
              "2026-01-02T00:00:00Z")
        << "clearing an empty slot leaves updated_at";

    exec("UPDATE ondova_sync_state SET last_peer_error_code = 'bad'");
    exec("CREATE TRIGGER refuse_clear BEFORE UPDATE ON ondova_sync_state BEGIN SELECT RAISE(ABORT, 'clear refused'); END");
    const auto failed = clear();
    EXPECT_EQ(failed.status, dispatcher::ReplyStatus::rejected);
    EXPECT_NE(failed.value.dump().find("clear refused"), std::string::npos) << failed.value.dump();
}

}  // namespace consume_test
}  // namespace talix::ondova::pairing
