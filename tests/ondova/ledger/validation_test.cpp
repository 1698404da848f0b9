// The continuity gate: message, authentication context, the ten push checks,
// the sixteen envelope checks with real Ed25519 signatures, and the chain rule
// on a real workspace database inside BEGIN IMMEDIATE.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "envelope_fixture.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/validation.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "trusted_key_verifier.h"
#include "workspace/core_schema.h"

namespace talix::ondova::ledger {
namespace validation_test {

using accounts::authority::ActiveAccountAuthority;

const ActiveAccountAuthority AUTHORITY{"account.42", 42, 1};

ContinuityAuthContext context() { return {"device.phone", "session.one", "key.phone", "proof"}; }

crypto::Bytes public_key() {
    const auto key = crypto::ed25519_public_key(crypto::as_bytes(testing::test_seed())).value();
    return crypto::Bytes(key.begin(), key.end());
}

ContinuityPush push_of(std::vector<ContinuityEventEnvelope> events) {
    ContinuityPush push;
    push.protocol_id = std::string(PROTOCOL_ID);
    push.version = 1;
    push.message_type = "push";
    push.account_ref = "account.42";
    push.request_id = "request.one";
    push.source_device_id = "device.phone";
    push.stream_id = "stream.phone";
    push.events = std::move(events);
    return push;
}

ContinuityEventEnvelope sealed(std::int64_t sequence = 1) {
    auto e = testing::sample_envelope(sequence);
    testing::seal(e, testing::test_seed());
    return e;
}

TEST(ContinuityValidation, MessageAndAuthenticationContext) {
    EXPECT_TRUE(validate_continuity_message("corvantis.continuity.sync.v1", 1, "ack", "ack").has_value());
    EXPECT_EQ(validate_continuity_message("corvantis.continuity.sync.v1", 2, "push", "push").error(),
              "Unsupported continuity protocol version");
    EXPECT_EQ(validate_continuity_message("corvantis.continuity.sync.v2", 1, "push", "push").error(),
              "Unsupported continuity protocol version");
    EXPECT_EQ(validate_continuity_message("corvantis.continuity.sync.v1", 1, "pull", "push").error(),
              "Expected continuity push message");
    const struct {
        const char* name;
        std::function<void(ContinuityAuthContext&)> change;
        const char* error;
    } cases[] = {
        {"valid", [](auto&) {}, ""},
        {"device id", [](auto& c) { c.trusted_device_id = "Device"; }, "Continuity trustedDeviceId is not a contract identifier"},
        {"session before key",
         [](auto& c) {
             c.session_id = "s";
             c.device_binding_key_id = "K";
         },
         "Continuity sessionId is not a contract identifier"},
        {"key id", [](auto& c) { c.device_binding_key_id = "K"; }, "Continuity deviceBindingKeyId is not a contract identifier"},
        {"blank proof", [](auto& c) { c.device_proof = " \t\n"; },
         "Continuity request authentication requires a device-bound Ed25519 or ES256 proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = context();
        c.change(ctx);
        const auto checked = validate_continuity_auth(ctx);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value());
        } else {
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ContinuityValidation, PushChecksInOrder) {
    const std::string key = "idempotency-1";
    const struct {
        const char* name;
        std::function<void(ContinuityPush&, ContinuityAuthContext&, std::string&, testing::TrustedKeyVerifier&)> change;
        const char* error;
    } cases[] = {
        {"valid", [](auto&...) {}, ""},
        {"pull handed to the push check", [](auto& p, auto&...) { p.message_type = "pull"; }, "Expected continuity push message"},
        {"version before context",
         [](auto& p, auto& c, auto&...) {
             p.version = 2;
             c.device_proof = "";
         },
         "Unsupported continuity protocol version"},
        {"context", [](auto&, auto& c, auto&...) { c.device_proof = ""; },
         "Continuity request authentication requires a device-bound Ed25519 or ES256 proof"},
        {"session refused", [](auto&, auto&, auto&, auto& v) { v.session_answer = fail("revoked_session: trusted device or session has been revoked"); },
         "revoked_session: trusted device or session has been revoked"},
        {"request id", [](auto& p, auto&...) { p.request_id = "R"; }, "Continuity requestId is not a contract identifier"},
        {"stream id", [](auto& p, auto&...) { p.stream_id = "S"; }, "Continuity streamId is not a contract identifier"},
        {"source device", [](auto& p, auto&...) { p.source_device_id = "device.other"; },
         "Continuity push sourceDeviceId does not match the session-bound trusted device"},
        {"key of 256", [](auto&, auto&, auto& k, auto&) { k = std::string(256, 'k'); }, ""},
        {"key of 257", [](auto&, auto&, auto& k, auto&) { k = std::string(257, 'k'); },
         "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"key of spaces", [](auto&, auto&, auto& k, auto&) { k = "   "; },
         "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"no events", [](auto& p, auto&...) { p.events.clear(); }, "Continuity push must contain between 1 and 1000 events"},
        {"1001 events", [](auto& p, auto&...) { p.events.resize(1001, p.events[0]); },
         "Continuity push must contain between 1 and 1000 events"},
        {"base cursor invalid",
         [](auto& p, auto&...) { p.base_cursor = ContinuityCursor{"stream.phone", -1, {}, {}, "cursor_00"}; },
         "Continuity cursor is invalid"},
        {"base cursor of another stream",
         [](auto& p, auto&...) { p.base_cursor = ContinuityCursor{"stream.other", 0, {}, {}, "cursor_00"}; },
         "Continuity push baseCursor streamId does not match push streamId"},
        {"envelope of another account", [](auto& p, auto&...) { p.events[0].origin.account_ref = "account.43"; },
         "account_authority_denied: request belongs to another account"},
        {"second envelope decides, third not examined",
         [](auto& p, auto&, auto&, auto&) {
             p.events.push_back(sealed(2));
             p.events[1].tombstone = true;
             p.events.push_back(sealed(3));
             p.events[2].event_id = "BAD";
         },
         "Continuity event contentHash does not match canonical payload bytes"},
        {"blob without account", [](auto& p, auto&...) { p.blobs.manifests.push_back(json::Value::object()); },
         "Continuity blob envelope requires accountRef"},
        {"blob chunk of another account",
         [](auto& p, auto&...) { p.blobs.chunks.push_back(json::Value{{"accountRef", "account.7"}}); },
         "account_authority_denied: request belongs to another account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto push = push_of({sealed()});
        auto ctx = context();
        std::string idempotency = key;
        testing::TrustedKeyVerifier verifier("Ed25519", "key.phone", public_key());
        c.change(push, ctx, idempotency, verifier);
        const auto checked = validate_continuity_push(AUTHORITY, push, ctx, verifier, idempotency);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ContinuityValidation, ThousandEventsPassTheCount) {
    std::vector<ContinuityEventEnvelope> events;
    for (int i = 1; i <= 1000; ++i) events.push_back(sealed(i));
    testing::TrustedKeyVerifier verifier("Ed25519", "key.phone", public_key());
    const auto checked = validate_continuity_push(AUTHORITY, push_of(events), context(), verifier, "k");
    EXPECT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(verifier.event_checks, 1000);
}

// Changes made after sealing unless `reseal`: then the envelope is sealed
// again, so only the check under test can refuse it.
TEST(ContinuityValidation, EnvelopeChecksInOrder) {
    using Change = std::function<void(ContinuityEventEnvelope&)>;
    const struct {
        const char* name;
        Change change;
        bool reseal;
        const char* error;
    } cases[] = {
        {"valid", [](auto&) {}, false, ""},
        {"event id", [](auto& e) { e.event_id = "E"; }, false, "Continuity eventId is not a contract identifier"},
        {"stream id before entity id",
         [](auto& e) {
             e.stream_id = "S";
             e.entity_id = "E";
         },
         false, "Continuity streamId is not a contract identifier"},
        {"origin runtime", [](auto& e) { e.origin.runtime_id = "r"; }, false,
         "Continuity origin.runtimeId is not a contract identifier"},
        {"hlc node", [](auto& e) { e.hlc.node_id = "N"; }, false, "Continuity hlc.nodeId is not a contract identifier"},
        {"causation", [](auto& e) { e.causation_id = "c"; }, false, "Continuity causationId is not a contract identifier"},
        {"payload entity", [](auto& e) { e.payload.entity_id = "P"; }, false,
         "Continuity payload.entityId is not a contract identifier"},
        {"signature key", [](auto& e) { e.signature.key_id = "K"; }, false,
         "Continuity signature.keyId is not a contract identifier"},
        {"other stream", [](auto& e) { e.stream_id = "stream.other"; }, true,
         "Continuity event stream or origin device does not match the session-bound push envelope"},
        {"other device", [](auto& e) { e.origin.device_id = "device.other"; }, true,
         "Continuity event stream or origin device does not match the session-bound push envelope"},
        {"payload entity differs", [](auto& e) { e.payload.entity_id = "card.two"; }, true,
         "Continuity payload entityId does not match the event entityId"},
        {"sequence 0", [](auto& e) { e.stream_sequence = 0; }, true,
         "Continuity event sequence, revision, and HLC counter must be positive"},
        {"revision 0", [](auto& e) { e.revision = 0; }, true,
         "Continuity event sequence, revision, and HLC counter must be positive"},
        {"counter -1", [](auto& e) { e.hlc.counter = -1; }, true,
         "Continuity event sequence, revision, and HLC counter must be positive"},
        {"product Ondova", [](auto& e) { e.origin.product = "Ondova"; }, true,
         "Continuity event origin product must be talix or ondova"},
        {"product TALIX", [](auto& e) { e.origin.product = "TALIX"; }, true,
         "Continuity event origin product must be talix or ondova"},
        {"product talix from the phone passes", [](auto& e) { e.origin.product = "talix"; }, true, ""},
        {"wall time", [](auto& e) { e.hlc.wall_time = "2026-03-01"; }, true, "Continuity HLC wallTime is not RFC 3339"},
        {"occurred at", [](auto& e) { e.occurred_at = "2026-03-01T25:00:00Z"; }, true,
         "Continuity occurredAt is not RFC 3339"},
        {"hash algorithm", [](auto& e) { e.integrity.hash_algorithm = "SHA256"; }, false,
         "Continuity event integrity must use a SHA-256 contentHash"},
        {"upper-case content hash before any hashing",
         [](auto& e) {
             for (auto& c : e.integrity.content_hash) c = static_cast<char>(std::toupper(c));
             e.payload.data["cardKind"] = "x";
         },
         false, "Continuity event integrity must use a SHA-256 contentHash"},
        {"previous hash", [](auto& e) { e.integrity.previous_event_hash = "abc"; }, false,
         "Continuity previousEventHash must be SHA-256 or null"},
        {"algorithm ed25519", [](auto& e) { e.signature.algorithm = "ed25519"; }, false,
         "Continuity event signature metadata must declare Ed25519 or ES256"},
        {"ES256 with empty value",
         [](auto& e) {
             e.signature.algorithm = "ES256";
             e.signature.value.clear();
         },
         false, "Continuity event signature metadata must declare Ed25519 or ES256"},
        {"payload of exactly 131072", [](auto& e) {
             const std::size_t size = to_direct_text(e.payload).value().size();
             e.payload.data["text"] = e.payload.data["text"].template get<std::string>() + std::string(131072 - size, 'p');
         }, true, ""},
        {"payload one byte over", [](auto& e) {
             const std::size_t size = to_direct_text(e.payload).value().size();
             e.payload.data["text"] = e.payload.data["text"].template get<std::string>() + std::string(131073 - size, 'p');
         }, true, "Continuity payload exceeds the bounded payload size"},
        {"envelope over its bound", [](auto& e) {
             e.payload.data["text"] = std::string(130000, 'p');
             e.correlation_id = "corr." + std::string(123, 'c');
             e.causation_id = std::string(128, 'c');
             e.origin.account_ref = "account.42";
             e.occurred_at = "2026-03-01T09:15:02" + std::string(".") + std::string(140000, '0') + "Z";
         }, true, "Continuity event exceeds the bounded event size"},
        {"content hash of other bytes", [](auto& e) { e.tombstone = true; }, false,
         "Continuity event contentHash does not match canonical payload bytes"},
        {"credential-shaped member", [](auto& e) { e.payload.data["apiKey"] = "x"; }, true,
         "invalid_wire_payload: credential-shaped keys are forbidden"},
        // A card's members under the vault domain meet the vault's own screen:
        // its entity id is no vault entry id.
        {"vault metadata screened by the vault's rules", [](auto& e) { e.payload.domain = "vault.metadata"; }, true,
         "vault_sync_entry_id_invalid"},
        {"signature of other bytes", [](auto& e) { e.signature.value = sealed(2).signature.value; }, false,
         "invalid_event_signature: trusted-device event verification failed"},
        {"signed by another key id", [](auto& e) { e.signature.key_id = "key.other"; }, false,
         "invalid_event_signature: event key does not match the trusted session"},
        {"ES256 against an Ed25519 session", [](auto& e) { e.signature.algorithm = "ES256"; }, false,
         "invalid_event_signature: event algorithm does not match the trusted session"},
        {"velmarr authored as desktop",
         [](auto& e) {
             e.payload.domain = "velmarr";
             e.payload.event_type = "velmarr.turn.status";
         },
         true, "Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status"},
        {"shape rules last", [](auto& e) { e.payload.data.erase("cardKind"); }, true,
         "Continuity card.upserted requires payload.data.cardKind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = sealed();
        c.change(e);
        if (c.reseal) testing::seal(e, testing::test_seed(), e.signature.key_id);
        testing::TrustedKeyVerifier verifier("Ed25519", "key.phone", public_key());
        const auto checked = validate_continuity_event(e, push_of({e}), context(), verifier);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ContinuityValidation, MemoryPayloadIsNotScreenedForCredentialNames) {
    auto e = testing::sample_envelope();
    e.payload.domain = "memory";
    e.payload.event_type = "memory.upserted";
    e.payload.data = json::Value{{"token", 1}};
    testing::seal(e, testing::test_seed());
    testing::TrustedKeyVerifier verifier("Ed25519", "key.phone", public_key());
    // The memory shape rules refuse it instead, at the last step.
    EXPECT_EQ(validate_continuity_event(e, push_of({e}), context(), verifier).error(),
              "Continuity memory payload contains an unknown field");
}

TEST(ContinuityValidation, RejectionDetailHasTwoMembers) {
    const auto e = sealed();
    const auto detail = rejected_envelope_detail(e);
    EXPECT_EQ(detail.size(), 2U);
    EXPECT_TRUE(json::canonical_json(detail).value().starts_with(R"({"rejected":true,"rejectedEnvelope":{"causationId")"));
    EXPECT_EQ(detail["rejectedEnvelope"], to_value(e));
}

// A workspace database with the real core tables, the continuity schema and
// account 42 signed in (its two authority rows).
class ChainRule : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-ledger");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open(m_dir->file("talix.db"));
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        ASSERT_TRUE(m_db->apply_recipe());
        ASSERT_TRUE(workspace::create_core_tables(*m_db));
        ASSERT_TRUE(ondova::migrations::create_ledger(*m_db));
        ASSERT_TRUE(ondova::migrations::apply_all(*m_db, ondova::migrations::MIGRATIONS));
        ASSERT_TRUE(m_db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', 42, 'cred', 'm', 1, '2026-01-01T00:00:00Z')"));
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(*m_db));
    }

    // A ledger row as the store keeps it; only the four columns the chain
    // rule reads carry meaning here.
    void store(const std::string& account, const std::string& stream, std::int64_t sequence, const std::string& hash) {
        auto e = sealed(sequence);
        auto inserted = m_db->execute(
            "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
            "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
            "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
            "content_hash, previous_event_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, "
            "received_at) VALUES (?1, ?2, 'device.phone', 'runtime.phone', 'ondova', ?3, ?4, 'w', 0, 'n', 'o', "
            "'card.one', 'cards', 'upsert', 1, 0, 'c', 'c', '{}', ?5, NULL, 'Ed25519', 'key.phone', 'v', '{}', 'r')",
            account, e.event_id + "." + account, stream, sequence, hash);
        ASSERT_TRUE(inserted) << inserted.error();
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(ChainRule, TableOfCasesInsideOneImmediateTransaction) {
    const std::string h(64, 'a');
    const std::string other(64, 'b');
    const char* refused = "Continuity previousEventHash does not match the prior event in its stream";
    storage::Transaction transaction = storage::Transaction::begin(*m_db).value();
    // Rows of this push inserted earlier in the same transaction.
    store("account.42", "stream.phone", 4, h);
    store("account.42", "stream.phone", 6, other);
    store("account.43", "stream.other", 1, h);
    const struct {
        const char* name;
        std::string stream;
        std::int64_t sequence;
        std::optional<std::string> previous;
        const char* error;
    } cases[] = {
        {"first event without previous", "stream.phone", 1, std::nullopt, ""},
        {"first event with previous", "stream.phone", 1, h, refused},
        {"prior row matches", "stream.phone", 5, h, ""},
        {"prior row, null previous", "stream.phone", 5, std::nullopt, refused},
        {"prior row, other previous", "stream.phone", 5, other, refused},
        {"nothing stored for the stream", "stream.new", 7, other, ""},
        {"another account's stream counts as nothing", "stream.other", 2, other, ""},
        {"stored stream, no prior row, null previous", "stream.phone", 9, std::nullopt, ""},
        {"stored stream, no prior row, previous set", "stream.phone", 9, h, refused},
    };
    const int changes_before = sqlite3_total_changes(m_db->handle());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = sealed(c.sequence);
        e.stream_id = c.stream;
        e.integrity.previous_event_hash = c.previous;
        const auto checked = validate_previous_event_hash(*m_db, e);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    auto foreign = sealed(1);
    foreign.origin.account_ref = "account.43";
    EXPECT_EQ(validate_previous_event_hash(*m_db, foreign).error(),
              "account_authority_denied: request belongs to another account");
    foreign.origin.account_ref = "acct.43";
    EXPECT_FALSE(validate_previous_event_hash(*m_db, foreign).has_value());
    EXPECT_EQ(highest_stream_sequence(*m_db, "stream.phone").value(), 6);
    EXPECT_EQ(highest_stream_sequence(*m_db, "stream.other").value(), 0);
    // A check never writes.
    EXPECT_EQ(sqlite3_total_changes(m_db->handle()), changes_before);
}

TEST_F(ChainRule, SignedOutIsRefused) {
    ASSERT_TRUE(m_db->execute("UPDATE account_state SET signed_in = 0, account_id = NULL"));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(*m_db));
    }
    EXPECT_EQ(validate_previous_event_hash(*m_db, sealed(2)).error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

}  // namespace validation_test
}  // namespace talix::ondova::ledger
