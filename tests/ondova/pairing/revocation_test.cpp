// Removing a trusted phone: what the one transaction changes and leaves, the
// signed answer checked from its parts, a second removal, refusals that
// change nothing, a failure inside that rolls everything back, the command,
// and the forced repair that revokes and shows a new QR.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/pairing/expiry.h"
#include "keyring/credential_store.h"
#include "ondova/commands/command_table.h"
#include "ondova/outbound.h"
#include "ondova/outbound/doorbell.h"
#include "ondova/outbound/fixture.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/force_repair.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/pairing/revocation.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "workspace/database.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace revocation_test {

using testing::Phone;
using testing::ready_server;

constexpr const char* PUSH_PATH = "/v1/continuity/sync/push";
constexpr const char* REVOKED_SESSION = "revoked_session: trusted device or session has been revoked";

class PairingRevocationTest : public testing::PairingWorkspaceTest {
protected:
    // Pairs `phone` through a fresh code; its session id.
    std::string pair(const Phone& phone, std::string consume_id) {
        json::Value body = phone.consume_body(create_code(), "account.42", std::move(consume_id));
        body["peerCallbackUrl"] = "http://192.168.1.20:7788/";
        phone.resign(body);
        auto reply = consume_ondova_pairing_for_store(db(), ready_server(), {}, body);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["session"]["sessionId"].get<std::string>() : std::string();
    }

    // Two acknowledged cursors, two served cursors, two idempotency rows and
    // gaps in three states for the device, and one legacy cursor.
    void seed_continuity(const std::string& device) {
        const std::string d = "'" + device + "'";
        exec("INSERT INTO ondova_continuity_cursors (owner_account_ref, device_id, stream_id, updated_at) VALUES "
             "('account.42', " + d + ", 'stream.a', 't'), ('account.42', " + d + ", 'stream.b', 't')");
        exec("INSERT INTO ondova_continuity_served_cursors (owner_account_ref, device_id, stream_id, cursor_json, "
             "event_ids_json, served_through_sequence, served_at) VALUES "
             "('account.42', " + d + ", 'stream.a', '{}', '[]', 1, 't'), "
             "('account.42', " + d + ", 'stream.b', '{}', '[]', 1, 't')");
        exec("INSERT INTO ondova_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, "
             "request_hash, receipt_json, created_at) VALUES "
             "('account.42', " + d + ", 'key.1." + device + "', 'h', '{}', 't'), "
             "('account.42', " + d + ", 'key.2." + device + "', 'h', '{}', 't')");
        for (const char* status : {"requested", "requested", "repaired", "abandoned"}) {
            const std::string at = std::to_string(++m_gaps);
            exec("INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
                 "expected_sequence, observed_sequence, missing_from, missing_through, status, requested_at) VALUES "
                 "('account.42', 'gap." + device + "." + at + "', " + d + ", 'stream.a', 1, 3, " + at + ", " + at +
                 ", '" + status + "', 't')");
        }
        exec("INSERT INTO ondova_sync_cursors (owner_account_ref, domain_id, updated_at) VALUES "
             "('account.42', 'domain." + device + "', 't')");
    }

    // What the device holds on this desktop, as one line.
    std::string continuity_of(const std::string& device) {
        const std::string d = "'" + device + "'";
        return std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_cursors WHERE device_id = " + d)) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors WHERE device_id = " + d)) +
               "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_idempotency WHERE trusted_device_id = " +
                                    d)) +
               "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'requested' AND "
                                    "device_id = " + d));
    }

    // Everything the revocation may touch, as one line.
    std::string stored_state() {
        return text("SELECT group_concat(device_id || ':' || state || ':' || trust_revision || ':' || "
                    "ifnull(revoked_at, '-'), ',') FROM ondova_trusted_devices") +
               "|" + text("SELECT group_concat(ifnull(revoked_at, '-'), ',') FROM ondova_device_sessions") + "|" +
               text("SELECT group_concat(id || ':' || status, ',') FROM ondova_devices") + "|" +
               text("SELECT sync_mode || ':' || pairing_status || ':' || status || ':' || "
                    "ifnull(peer_callback_url, '-') FROM ondova_sync_state WHERE owner_account_ref = 'account.42'") +
               "|" + std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_cursors")) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors")) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_idempotency")) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'requested'")) + "/" +
               std::to_string(count("SELECT COUNT(*) FROM ondova_sync_cursors"));
    }

    Result<OndovaTrustRevocation> revoke(const std::string& device,
                                         std::optional<std::string> status_text = std::nullopt) {
        identity::OsOndovaSigningKeyStore store;
        return revoke_ondova_trusted_device_for_authority_with_teardown(db(), device, store, authority(),
                                                                         status_text);
    }

    // A signed push of `phone` under `session_id`, authorized as the listener does.
    Result<std::string> signed_request(const Phone& phone, const std::string& session_id, std::string request_id) {
        const json::Value body = {{"accountRef", "account.42"}, {"events", json::Value::array()}};
        const std::string requested_at = now_rfc3339();
        const json::Value material = {{"accountRef", "account.42"},
                                      {"bodyHash", sha256_hex(*identity::canonical_json_bytes(body))},
                                      {"idempotencyKey", nullptr},
                                      {"keyId", phone.key_id},
                                      {"method", "POST"},
                                      {"path", PUSH_PATH},
                                      {"requestId", request_id},
                                      {"requestedAt", requested_at},
                                      {"sessionId", session_id}};
        const RequestHeaders headers{{"x-corvantis-account-ref", "account.42"},
                                     {"x-corvantis-session-id", session_id},
                                     {"x-corvantis-key-id", phone.key_id},
                                     {"x-corvantis-request-id", request_id},
                                     {"x-corvantis-requested-at", requested_at},
                                     {"x-corvantis-signature", phone.sign(material)}};
        return authorize_ondova_v1_request_scopes_for_authority(db(), headers, "POST", PUSH_PATH, body, {"sync.push"},
                                                                false, authority());
    }

    int m_gaps = 0;
};

TEST_F(PairingRevocationTest, RevokedPhoneLosesTrustSessionsAndContinuityAndTheAnswerVerifies) {
    const Phone phone = Phone::make();
    const std::string session = pair(phone, "consume.one");
    ASSERT_TRUE(signed_request(phone, session, "request.before"));
    seed_continuity(phone.device_id);
    const std::string trust_id = text("SELECT trust_id FROM ondova_trusted_devices");
    const std::string trusted_at = text("SELECT trusted_at FROM ondova_trusted_devices");

    auto revoked = revoke(phone.device_id);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(revoked->counts, (OndovaTrustTeardownCounts{2, 2, 1, 2}));

    const json::Value& response = revoked->response;
    std::vector<std::string> members;
    for (const auto& [name, value] : response.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"messageType", "protocolId", "receipt", "record", "version"}));
    EXPECT_EQ(response["messageType"], "trust");
    EXPECT_EQ(response["protocolId"], "corvantis.continuity.pairing.v1");
    EXPECT_EQ(response["version"], 1);
    const json::Value expected_record = {{"accountRef", "account.42"},
                                         {"capabilities", {"sync.push", "sync.pull", "sync.ack", "pairing.trust"}},
                                         {"peerDeviceId", phone.device_id},
                                         {"peerRuntimeId", "runtime.ondova.android.one"},
                                         {"state", "revoked"},
                                         {"trustId", trust_id},
                                         {"trustRevision", 2},
                                         {"trustedAt", trusted_at},
                                         {"trustedByDeviceId", m_identity.device_id}};
    EXPECT_EQ(response["record"], expected_record);

    // The receipt's hash, signature and record hash, recomputed from its parts.
    json::Value receipt = response["receipt"];
    const std::string receipt_id = receipt["receiptId"];
    EXPECT_TRUE(receipt_id.starts_with("receipt.pairing.revoke.") && receipt_id.size() == 23 + 32) << receipt_id;
    EXPECT_EQ(receipt["trustRecordHash"], sha256_hex(*identity::canonical_json_bytes(expected_record)));
    EXPECT_EQ(receipt["summary"], "Revoked a trusted continuity device and all bound sessions.");
    EXPECT_EQ(receipt["status"], "revoked");
    EXPECT_EQ(receipt["redacted"], true);
    EXPECT_EQ(receipt["signature"]["keyId"], m_identity.public_key.key_id);
    EXPECT_EQ(receipt["signature"]["algorithm"], "Ed25519");
    const std::string hash = receipt["hash"];
    const std::string signature = receipt["signature"]["value"];
    receipt.erase("hash");
    receipt.erase("signature");
    EXPECT_EQ(hash, sha256_hex(*identity::canonical_json_bytes(receipt)));
    EXPECT_TRUE(identity::verify_ondova_signature(m_identity.public_key, receipt, signature));
    receipt["trustRecordHash"] = sha256_hex("another record");
    EXPECT_FALSE(identity::verify_ondova_signature(m_identity.public_key, receipt, signature));

    // The phone, its sessions and its continuity state; the summary is reset
    // since no other trust remains.
    const std::string now = text("SELECT revoked_at FROM ondova_trusted_devices");
    EXPECT_EQ(text("SELECT state || '|' || trust_revision || '|' || last_seen_at FROM ondova_trusted_devices"),
              "revoked|2|" + now);
    EXPECT_EQ(text("SELECT group_concat(revoked_at, ',') FROM ondova_device_sessions"), now);
    EXPECT_EQ(text("SELECT status || '|' || last_seen_at FROM ondova_devices"), "revoked|" + now);
    EXPECT_EQ(continuity_of(phone.device_id), "0/0/0/0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'abandoned'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'repaired'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_cursors"), 0);
    EXPECT_EQ(text("SELECT sync_mode || '|' || pairing_status || '|' || ifnull(last_sync_at, '-') || '|' || "
                   "ifnull(last_peer_error_code, '-') || '|' || status || '|' || updated_at || '|' || "
                   "ifnull(peer_callback_url, '-') FROM ondova_sync_state WHERE owner_account_ref = 'account.42'"),
              "not_paired|ready_to_pair|-|-|" + std::string(TRUST_REMOVED_STATUS) + "|" + now + "|-");

    auto refused = signed_request(phone, session, "request.after");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REVOKED_SESSION);

    // Pairing the same phone again keeps its trust and raises the revision.
    const std::string again = pair(phone, "consume.two");
    EXPECT_EQ(text("SELECT trust_id || '|' || state || '|' || trust_revision FROM ondova_trusted_devices"),
              trust_id + "|trusted|3");
    EXPECT_TRUE(signed_request(phone, again, "request.repaired"));
}

// What the signed routes keep between requests (the data keys, the
// remembered installation key check) is wiped by a revoked trust and by the
// retirement that sign-out and an account switch run, so no request after
// either is served from what was read before it.
TEST_F(PairingRevocationTest, RevocationAndRetirementWipeWhatTheSignedRoutesKeep) {
    const Phone phone = Phone::make();
    pair(phone, "consume.one");
    auto& kept = ondova::crypto::KeptContinuityKeys::shared();
    const auto key_id = ondova::crypto::active_key_id(db());
    ASSERT_TRUE(key_id && *key_id);
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = identity::ensure_ondova_installation_identity_with_store(db(), signing_keys);
    ASSERT_TRUE(installation) << installation.error();
    // Fills both: one data key read for the holder, one passed key check.
    const auto keep_something = [&] {
        auto keys = kept.for_holder("account.42@kept");
        ASSERT_TRUE(ondova::crypto::load_key(db(), keys, **key_id));
        ASSERT_TRUE(identity::validate_identity_key_remembered(*installation, signing_keys));
        ASSERT_EQ(kept.kept_count(), 1u);
    };
    const struct {
        const char* name;
        std::function<void()> wipe;
    } cases[] = {
        {"a revoked trust", [&] { ASSERT_TRUE(revoke(phone.device_id)); }},
        {"the retirement of the account", [&] { ASSERT_TRUE(retire_pairing_authority(db(), authority())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keep_something();
        c.wipe();
        EXPECT_EQ(kept.kept_count(), 0u);
        // The forgotten check reads the keyring again: an entry replaced
        // behind this process's back is seen now.
        const auto seed = signing_keys.load(installation->keyring_account);
        ASSERT_TRUE(seed && *seed);
        auto behind = keyring::linux::Entry::create(identity::SIGNING_KEY_KEYRING_SERVICE,
                                                    installation->keyring_account);
        ASSERT_TRUE(behind);
        ASSERT_TRUE(behind->set_password(std::string(43, 'A')));
        EXPECT_FALSE(identity::validate_identity_key_remembered(*installation, signing_keys));
        ASSERT_TRUE(signing_keys.store(installation->keyring_account, **seed));
        ASSERT_TRUE(identity::validate_identity_key_remembered(*installation, signing_keys));
    }
}

// Regression: a damaged value that only the removed phone's link kept (an
// answer kept for a retried push) went with the removal, yet start-up's lock
// of the sealed values, and the note it gives, stayed until the next start.
// A damaged value the removal keeps (what the phone synced) still locks.
TEST_F(PairingRevocationTest, ARemovalThatDeletesTheDamagedValueEndsItsLock) {
    // Sealed in form, but its sealed body is not what was sealed.
    const std::string damaged = "'talix-field:v3:eyJub3QiOiJzZWFsZWQifQ'";
    const struct {
        const char* name;
        std::string damage;
        bool removed_with_the_phone;
    } cases[] = {
        {"an answer kept for the phone's retried push",
         "INSERT INTO ondova_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, "
         "request_hash, receipt_json, created_at) VALUES ('account.42', 'device.ondova.phone.one', 'key.damaged', "
         "'h', " + damaged + ", 't')",
         true},
        {"an entity the phone synced",
         "INSERT INTO ondova_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, "
         "tombstone, hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES ('account.42', "
         "'message.phone.1', 'conversations.messages', 'event.phone.1', 1, 0, '2026-03-01T10:00:00Z', 0, "
         "'device.ondova.phone.two', " + damaged + ", '2026-03-01T10:00:00Z')",
         false},
    };
    int start = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A phone of its own each time, since a removed one stays removed.
        const Phone phone = Phone::make(c.removed_with_the_phone ? "one" : "two");
        pair(phone, "consume." + std::to_string(start));
        exec(c.damage);
        // Another schema, so this start checks every stored value again.
        exec("CREATE TABLE made_by_another_version_" + std::to_string(++start) + " (x)");
        auto started = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(started) << started.error();
        const auto locked = workspace::continuity_storage_locked();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(crypto::diagnostic_code(*locked), "continuity_crypto.authentication_failed") << *locked;

        auto revoked = revoke(phone.device_id);
        ASSERT_TRUE(revoked) << revoked.error();
        if (c.removed_with_the_phone) {
            EXPECT_EQ(workspace::continuity_storage_locked(), std::nullopt);
            EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "complete");
        } else {
            EXPECT_EQ(workspace::continuity_storage_locked(), locked);
            exec("DELETE FROM ondova_continuity_entities WHERE entity_id = 'message.phone.1'");
        }
    }
}

TEST_F(PairingRevocationTest, OnlyTheLastTrustResetsTheSummary) {
    const Phone first = Phone::make("one");
    const Phone second = Phone::make("two");
    pair(first, "consume.one");
    const std::string second_session = pair(second, "consume.two");
    seed_continuity(first.device_id);
    seed_continuity(second.device_id);
    const std::string summary = text("SELECT sync_mode || '|' || pairing_status || '|' || status || '|' || "
                                     "peer_callback_url FROM ondova_sync_state");

    auto one = revoke(first.device_id, "custom status");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->counts, (OndovaTrustTeardownCounts{2, 2, 0, 2}));
    EXPECT_EQ(continuity_of(first.device_id), "0/0/0/0");
    EXPECT_EQ(continuity_of(second.device_id), "2/2/2/2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_cursors"), 2);
    EXPECT_EQ(text("SELECT sync_mode || '|' || pairing_status || '|' || status || '|' || peer_callback_url "
                   "FROM ondova_sync_state"),
              summary);
    EXPECT_EQ(text("SELECT group_concat(line, ',') FROM (SELECT id || ':' || status AS line FROM ondova_devices ORDER BY id)"),
              first.device_id + ":revoked," + second.device_id + ":paired");
    EXPECT_TRUE(signed_request(second, second_session, "request.second"));

    auto two = revoke(second.device_id, "custom status");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->counts, (OndovaTrustTeardownCounts{2, 2, 2, 2}));
    EXPECT_EQ(text("SELECT sync_mode || '|' || pairing_status || '|' || status || '|' || "
                   "ifnull(peer_callback_url, '-') FROM ondova_sync_state"),
              "not_paired|ready_to_pair|custom status|-");
}

TEST_F(PairingRevocationTest, SecondRevocationKeepsTheRevisionAndFirstTimes) {
    const Phone phone = Phone::make();
    pair(phone, "consume.one");
    exec("UPDATE ondova_trusted_devices SET trust_revision = 3");
    // A session ended before keeps its time.
    exec("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
         "scopes_json, issued_at, expires_at, last_seen_at, revoked_at) SELECT owner_account_ref, 'session.old', "
         "trust_id, public_key_id, scopes_json, '2020-01-01T00:00:00Z', '2020-02-01T00:00:00Z', NULL, "
         "'2020-01-02T00:00:00Z' FROM ondova_trusted_devices");
    exec("UPDATE ondova_device_sessions SET revoked_at = NULL WHERE session_id <> 'session.old'");

    auto first = revoke(phone.device_id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text("SELECT revoked_at FROM ondova_device_sessions WHERE session_id = 'session.old'"),
              "2020-01-02T00:00:00Z");
    exec("UPDATE ondova_trusted_devices SET revoked_at = '2021-05-05T00:00:00Z'");

    auto second = revoke(phone.device_id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->response["record"]["trustRevision"], 4);
    EXPECT_EQ(second->response["record"]["trustRevision"], 4);
    EXPECT_NE(first->response["receipt"]["receiptId"], second->response["receipt"]["receiptId"]);
    EXPECT_EQ(text("SELECT trust_revision || '|' || revoked_at FROM ondova_trusted_devices"),
              "4|2021-05-05T00:00:00Z");
    EXPECT_EQ(second->counts, (OndovaTrustTeardownCounts{0, 0, 0, 0}));
}

TEST_F(PairingRevocationTest, RefusalsChangeNothing) {
    const Phone phone = Phone::make();
    pair(phone, "consume.one");
    seed_continuity(phone.device_id);
    // Another account's phone with the same device id as a third one.
    exec("INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
         "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
         "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
         "trusted_by_device_id, last_seen_at) VALUES ('account.7', 'trust.other', 'device.ondova.phone.other', 'P', "
         "'ondova', 'phone', 'android', 'Ed25519', 'key.other', 'v', 'th', 'runtime.other', 'k', '1', '[]', '[]', "
         "'trusted', 1, 't', 'd', 't')");
    const std::string before = stored_state();

    struct Case {
        std::string device;
        accounts::authority::ActiveAccountAuthority authority;
        std::string error;
    };
    const auto own = authority();
    auto other = own;
    other.owner_account_ref = "account.43";
    auto padded = own;
    padded.owner_account_ref = "account.042";
    const Case cases[] = {
        {"", own, std::string(TRUSTED_DEVICE_NOT_FOUND)},
        {"device.ondova.phone.unknown", own, std::string(TRUSTED_DEVICE_NOT_FOUND)},
        {"device.ondova.phone.other", own, std::string(TRUSTED_DEVICE_NOT_FOUND)},
        {" " + phone.device_id, own, std::string(TRUSTED_DEVICE_NOT_FOUND)},
        {phone.device_id, other, std::string(accounts::authority::OTHER_ACCOUNT)},
        {phone.device_id, padded, std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("device '" + c.device + "' as " + c.authority.owner_account_ref);
        identity::OsOndovaSigningKeyStore store;
        auto refused =
            revoke_ondova_trusted_device_for_authority_with_teardown(db(), c.device, store, c.authority, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(stored_state(), before);
    }
}

TEST_F(PairingRevocationTest, FailureInsideRollsBackEveryStep) {
    const Phone phone = Phone::make();
    const std::string session = pair(phone, "consume.one");
    seed_continuity(phone.device_id);
    const std::string before = stored_state();

    struct Case {
        std::string name;
        std::string trigger;
        std::string error;
    };
    const Case cases[] = {
        {"gaps", "BEFORE UPDATE ON ondova_continuity_gaps", "Unable to abandon revoked-device gaps: store refused"},
        {"legacy", "BEFORE DELETE ON ondova_sync_cursors",
         "Unable to clear legacy sync cursors: store refused"},
        {"callback", "BEFORE UPDATE OF peer_callback_url ON ondova_sync_state",
         "Unable to clear the revoked peer callback: store refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("CREATE TRIGGER refuse_teardown " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'store refused'); END");
        auto failed = revoke(phone.device_id);
        exec("DROP TRIGGER refuse_teardown");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        EXPECT_TRUE(db().is_autocommit());
        EXPECT_EQ(stored_state(), before);
        EXPECT_TRUE(signed_request(phone, session, "request." + c.name));
    }
}

TEST_F(PairingRevocationTest, RevocationKilledInsideItsTransactionLeavesNothing) {
    const Phone phone = Phone::make();
    const std::string session = pair(phone, "consume.one");
    seed_continuity(phone.device_id);
    const std::string before = stored_state();

    for (const char* point : {"pairing.revoke_trust_updated", "pairing.revoke_torn_down",
                              "pairing.revoke_before_commit"}) {
        SCOPED_TRACE(point);
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_PAIRING_CRASH_HELPER), m_dir->path().string(), "--revoke",
             phone.device_id},
            point, failpoint::Action::exit, s_keyring->child_environment());
        ASSERT_TRUE(stopped) << stopped.error();
        m_db.emplace(open());
        EXPECT_EQ(stored_state(), before);
        EXPECT_TRUE(signed_request(phone, session, std::string("request.") + point));
    }
}

// After the commit, and with no lock held, the doorbell rings the phone once
// for every text the transaction collected, each under the doorbell id its
// text seeds. The Velmarr bridge collects no texts yet, so the aftermath of
// a real revocation is given two.
TEST_F(PairingRevocationTest, TheAftermathRingsOncePerCollectedText) {
    outbound::testing::in_own_process([&] {
        auto standin = talix::test::AccountServiceStandin::start("ada@example.com", "correct horse battery", 42);
        ASSERT_TRUE(standin) << standin.error();
        m_env.set("TALIX_ACCOUNT_SERVICE_URL", (*standin)->base_url());
        m_env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", (*standin)->ca_file().string());
        const auto issued = (*standin)->issue_session(42);
        ASSERT_TRUE(accounts::session::store_account_session(
            {42, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer",
             "2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"}));
        ASSERT_TRUE(outbound::install_production_peer_sync_doorbell(m_identity.device_id));

        const Phone phone = Phone::make();
        pair(phone, "consume.one");
        identity::OsOndovaSigningKeyStore store;
        auto committed = commit_ondova_trust_revocation(db(), phone.device_id, store, authority(), std::nullopt);
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_TRUE(committed->aftermath.notifications.empty());
        EXPECT_TRUE((*standin)->doorbell_requests().empty());
        const std::vector<std::string> texts = {"activation.rejected.one", "turn.cancelled.two"};
        committed->aftermath.notifications = texts;
        finish_ondova_trust_revocation(db(), committed->aftermath);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((*standin)->doorbell_requests().size() < texts.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::string> keys;
        for (const auto& request : (*standin)->doorbell_requests()) {
            keys.push_back(request.idempotency_key);
            EXPECT_NE(request.body.find("\"reason\":\"message_available\""), std::string::npos) << request.body;
        }
        std::vector<std::string> expected;
        for (const auto& text : texts)
            expected.push_back(
                outbound::build_notice(m_identity.device_id, outbound::PeerSyncTrigger::OutboxEnqueued, text)
                    .client_doorbell_id);
        std::sort(keys.begin(), keys.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected);
    });
}

TEST_F(PairingRevocationTest, CommandTrimsTheIdAndRefusesABlankOne) {
    const Phone phone = Phone::make();
    const std::string session = pair(phone, "consume.one");

    auto blank = revoke_ondova_trusted_device("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), TRUSTED_DEVICE_NOT_FOUND);

    auto revoked = revoke_ondova_trusted_device("  " + phone.device_id + "\t");
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ((*revoked)["record"]["peerDeviceId"], phone.device_id);
    EXPECT_EQ(text("SELECT state FROM ondova_trusted_devices"), "revoked");
    auto refused = signed_request(phone, session, "request.after");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REVOKED_SESSION);

    bool registered = false;
    for (const auto& spec : commands::command_table())
        if (spec.name == "revoke_ondova_trusted_device") registered = spec.lane == commands::PAIRING_LANE;
    EXPECT_TRUE(registered);
}

TEST_F(PairingRevocationTest, ForceRepairRefusalsRevokeNothing) {
    const Phone phone = Phone::make();
    pair(phone, "consume.one");
    const std::string before = stored_state();
    auto no_transport = ready_server();
    no_transport.transports.clear();

    struct Case {
        std::string device;
        std::string confirm;
        bool transport;
        std::string error;
    };
    const std::string confirm_error(FORCE_REPAIR_CONFIRMATION_REQUIRED);
    const std::string id_error = "Continuity deviceId is not a contract identifier";
    const Case cases[] = {
        {phone.device_id, "reset", true, confirm_error},
        {phone.device_id, " RESET", true, confirm_error},
        {phone.device_id, "RESET ", true, confirm_error},
        {phone.device_id, "", true, confirm_error},
        {"1ab", "RESET", true, id_error},
        {"ab", "RESET", true, id_error},
        {"a" + std::string(128, 'b'), "RESET", true, id_error},
        {"   ", "RESET", true, id_error},
        {phone.device_id, "RESET", false, std::string(QR_TRANSPORT_MISSING)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("device '" + c.device + "' confirm '" + c.confirm + "'");
        identity::OsOndovaSigningKeyStore store;
        auto refused = force_repair_ondova_pairing_with_store(db(), c.transport ? ready_server() : no_transport,
                                                              {c.device, c.confirm}, store);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(stored_state(), before);
    }
    // 128 characters is still an identifier; this one has no trust.
    identity::OsOndovaSigningKeyStore store;
    auto longest = force_repair_ondova_pairing_with_store(db(), ready_server(),
                                                          {"a" + std::string(127, 'b'), "RESET"}, store);
    ASSERT_FALSE(longest);
    EXPECT_EQ(longest.error(), TRUSTED_DEVICE_NOT_FOUND);
}

TEST_F(PairingRevocationTest, ForceRepairRevokesAndANewCodePairsAFreshPhone) {
    const Phone phone = Phone::make();
    const std::string session = pair(phone, "consume.one");
    seed_continuity(phone.device_id);
    const std::string old_code = create_code();

    identity::OsOndovaSigningKeyStore store;
    auto repaired = force_repair_ondova_pairing_with_store(db(), ready_server(),
                                                           {" " + phone.device_id + "  ", "RESET"}, store);
    ASSERT_TRUE(repaired) << repaired.error();
    std::vector<std::string> members;
    for (const auto& [name, value] : repaired->items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"accountRef", "receiptId", "revokedDeviceId", "status",
                                                 "clearedCursorCount", "clearedServedCursorCount",
                                                 "clearedLegacyCursorCount", "abandonedGapCount", "resetAt",
                                                 "pairingSession"}));
    EXPECT_EQ((*repaired)["accountRef"], "account.42");
    EXPECT_TRUE((*repaired)["receiptId"].get<std::string>().starts_with("receipt.pairing.revoke."));
    EXPECT_EQ((*repaired)["revokedDeviceId"], phone.device_id);
    EXPECT_EQ((*repaired)["status"], "completed");
    EXPECT_EQ((*repaired)["clearedCursorCount"], 2);
    EXPECT_EQ((*repaired)["clearedServedCursorCount"], 2);
    EXPECT_EQ((*repaired)["clearedLegacyCursorCount"], 1);
    EXPECT_EQ((*repaired)["abandonedGapCount"], 2);
    EXPECT_GE((*repaired)["resetAt"].get<std::string>(), text("SELECT revoked_at FROM ondova_trusted_devices"));

    const std::string code = (*repaired)["pairingSession"]["setupCode"];
    EXPECT_NE(code, old_code);
    EXPECT_EQ(text("SELECT status FROM ondova_pairing_bootstraps WHERE setup_code_hash = '" + sha256_hex(old_code) +
                   "'"),
              "expired");
    EXPECT_EQ(text("SELECT pairing_status FROM ondova_sync_state"), "pairing");

    auto refused = signed_request(phone, session, "request.after");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REVOKED_SESSION);

    const Phone fresh = Phone::make("fresh");
    auto paired = consume_ondova_pairing_for_store(db(), ready_server(), {},
                                                   fresh.consume_body(code, "account.42", "consume.fresh"));
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_TRUE(signed_request(fresh, (*paired)["session"]["sessionId"], "request.fresh"));
}

}  // namespace revocation_test
}  // namespace talix::ondova::pairing
