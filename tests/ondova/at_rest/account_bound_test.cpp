// Version 9, the account-bound reseal, over real database files and the real
// keyring: legacy sealed values of the account-scoped tables become v3 bound
// to their row's owner in one transaction with the state and ledger rows;
// bad stored values roll the whole step back with their sentence; a second
// run only checks; the child stopped at each step leaves either everything
// or nothing; and each data key is read from the keyring once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "ondova/at_rest/fixture.h"
#include "ondova/at_rest/account_bound_migration.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/key_store.h"
#include "support/failpoint_run.h"
#include "support/protected_text.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ondova::at_rest_testing {
namespace {

constexpr const char* OWNER = "account.42";

class AccountBoundTest : public AtRestTest {
protected:
    void SetUp() override {
        AtRestTest::SetUp();
        // Versions 7 and 8 as an upgraded workspace has them, with a data key.
        auto v7 = run_v7();
        ASSERT_TRUE(v7.has_value()) << v7.error();
        auto v8 = migrations::apply_all(db(), migrations::MIGRATIONS.subspan(7, 1));
        if (v8) v8 = migrations::initialize_legacy_account_claim_state(db());
        ASSERT_TRUE(v8.has_value()) << v8.error();
    }

public:
    // The case tables below plant rows through these.
    const migrations::Migration& v9() { return *migrations::find_migration(9); }

    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
    }

    std::string seal_v2(crypto::ContinuityFieldBinding binding, std::string_view text) {
        auto sealed = crypto::protect_unbound_legacy_v2_with_store(db(), m_store, binding, text);
        EXPECT_TRUE(sealed.has_value()) << sealed.error();
        return sealed ? *sealed : std::string();
    }
    std::string seal_v3(crypto::ContinuityFieldBinding binding, std::string account, std::string_view text) {
        binding.account_ref = std::move(account);
        auto sealed = crypto::protect_continuity_text_with_store(db(), m_store, binding, text);
        EXPECT_TRUE(sealed.has_value()) << sealed.error();
        return sealed ? *sealed : std::string();
    }

    static crypto::ContinuityFieldBinding ledger_binding(const std::string& event, const char* field) {
        return binding(1, event, "conversations.messages", field, "device.phone");
    }
    static crypto::ContinuityFieldBinding blob_binding(const std::string& blob, const char* field) {
        return binding(1, blob, "blob.manifest", field, "device.talix.local");
    }
    static crypto::ContinuityFieldBinding contact_binding(const std::string& entity) {
        return binding(1, entity, "projection.contact-agent", "data", "device.talix.local");
    }

    // One ledger row whose payload and envelope are given as stored.
    void insert_ledger(const std::string& owner, const std::string& event, const std::string& payload,
                       const std::string& envelope) {
        auto done = db().execute(
            "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
            "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
            "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
            "content_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES "
            "(?1, ?2, 'device.phone', 'rt', 'ondova', 'stream-a', 1, 'w', 0, 'n', 't', 'ent', "
            "'conversations.messages', 'message.created', 1, 0, 'c', 'c', ?3, 'h', 'Ed25519', 'k', 's', ?4, 't')",
            owner, event, payload, envelope);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    void insert_blob(const std::string& owner, const std::string& blob, const std::optional<std::string>& encryption,
                     const std::string& manifest) {
        auto done = db().execute(
            "INSERT INTO ondova_continuity_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, "
            "chunk_count, encryption_json, manifest_json, created_at, updated_at) VALUES (?1, ?2, 'aa', 1, 1, ?3, ?4, "
            "'t', 't')",
            owner, blob, encryption, manifest);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    void insert_contact(const std::string& owner, const std::string& entity,
                        const std::optional<std::string>& sealed) {
        auto done = db().execute(
            "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, profile_json, "
            "protected_json, source_entity_id, origin_device_id, revision, updated_at) VALUES (?1, ?2, 'contact', "
            "'{}', ?3, ?2, 'device.talix.local', 1, 't')",
            owner, entity, sealed);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // A valid legacy data set: v2 values in three tables, and a manifest
    // without encryption data.
    void plant_legacy_values() {
        insert_ledger(OWNER, "evt-1", seal_v2(ledger_binding("evt-1", "payload"), R"({"text":"payload one"})"),
                      seal_v2(ledger_binding("evt-1", "envelope"), R"({"envelope":1})"));
        insert_blob(OWNER, "blob-1", std::nullopt, seal_v2(blob_binding("blob-1", "manifest"), R"({"chunks":1})"));
        insert_blob(OWNER, "blob-2", seal_v2(blob_binding("blob-2", "encryption"), R"({"alg":"x"})"),
                    seal_v2(blob_binding("blob-2", "manifest"), R"({"chunks":2})"));
        insert_contact(OWNER, "contact-1", seal_v2(contact_binding("contact-1"), R"({"name":"Alice"})"));
    }

    // Every listed sealed value of the planted tables, in a fixed order.
    std::vector<std::string> stored_values() {
        std::vector<std::string> out;
        for (const char* sql :
             {"SELECT quote(payload_json) || quote(envelope_json) FROM ondova_continuity_ledger ORDER BY event_id",
              "SELECT quote(encryption_json) || quote(manifest_json) FROM ondova_continuity_blob_manifests ORDER BY "
              "blob_id",
              "SELECT quote(protected_json) FROM ondova_continuity_contacts_agents ORDER BY entity_id"}) {
            auto rows = db().query_all(sql, [](const storage::Statement& row) { return row.column_text(0); });
            EXPECT_TRUE(rows.has_value()) << rows.error();
            if (rows) out.insert(out.end(), rows->begin(), rows->end());
        }
        return out;
    }

    std::string open_bound(std::string_view sql, crypto::ContinuityFieldBinding binding) {
        const auto stored = text(sql);
        EXPECT_TRUE(stored.has_value()) << sql;
        if (!stored) return {};
        EXPECT_TRUE(stored->starts_with(crypto::FIELD_V3_PREFIX)) << sql;
        binding.account_ref = OWNER;
        auto bytes = crypto::reveal_continuity_bytes_with_store(db(), m_store, binding, *stored);
        EXPECT_TRUE(bytes.has_value()) << sql << ": " << (bytes ? "" : bytes.error());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string{};
    }

    void expect_resealed() {
        EXPECT_EQ(open_bound("SELECT payload_json FROM ondova_continuity_ledger WHERE event_id = 'evt-1'",
                             ledger_binding("evt-1", "payload")),
                  R"({"text":"payload one"})");
        EXPECT_EQ(open_bound("SELECT envelope_json FROM ondova_continuity_ledger WHERE event_id = 'evt-1'",
                             ledger_binding("evt-1", "envelope")),
                  R"({"envelope":1})");
        EXPECT_EQ(open_bound("SELECT manifest_json FROM ondova_continuity_blob_manifests WHERE blob_id = 'blob-1'",
                             blob_binding("blob-1", "manifest")),
                  R"({"chunks":1})");
        EXPECT_EQ(open_bound("SELECT encryption_json FROM ondova_continuity_blob_manifests WHERE blob_id = 'blob-2'",
                             blob_binding("blob-2", "encryption")),
                  R"({"alg":"x"})");
        EXPECT_EQ(open_bound("SELECT protected_json FROM ondova_continuity_contacts_agents",
                             contact_binding("contact-1")),
                  R"({"name":"Alice"})");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests WHERE encryption_json IS NULL"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 9"), 1);
    }

    bool v9_recorded() { return count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 9") == 1; }
};

TEST_F(AccountBoundTest, ResealsEveryLegacyValueBoundToItsOwnerOnce) {
    plant_legacy_values();
    // Already bound to its owner: left byte for byte and not counted.
    const std::string bound = seal_v3(contact_binding("contact-2"), OWNER, R"({"name":"Bob"})");
    insert_contact(OWNER, "contact-2", bound);

    CountingKeyStore counting(m_store);
    auto applied = migrations::apply_account_bound_crypto_v9(db(), v9(), counting);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    expect_resealed();
    EXPECT_EQ(text("SELECT protected_json FROM ondova_continuity_contacts_agents WHERE entity_id = 'contact-2'"),
              bound);
    EXPECT_EQ(count("SELECT resealed_field_count FROM ondova_account_crypto_binding_state WHERE id = 'default' AND "
                    "migration_version = 9 AND phase = 'complete'"),
              6);
    EXPECT_EQ(text("SELECT checksum FROM ondova_schema_migrations WHERE version = 9"),
              migrations::current_checksum(v9()));
    // One data key, read from the keyring once for the whole step.
    EXPECT_EQ(counting.loads.load(), 1);

    // The next start only checks: nothing is written, and a verified, unchanged
    // database is not verified again.
    const auto before = stored_values();
    auto again = migrations::apply_account_bound_crypto_v9(db(), v9(), counting);
    ASSERT_TRUE(again.has_value()) << again.error();
    auto cached = migrations::apply_account_bound_crypto_v9(db(), v9(), counting);
    ASSERT_TRUE(cached.has_value()) << cached.error();
    EXPECT_EQ(stored_values(), before);
    EXPECT_EQ(counting.loads.load(), 2);  // the re-verification; the cached run read nothing
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_account_crypto_binding_state"), 1);

    // After version 9 the storage verification is the account-bound one.
    auto verified = crypto::verify_continuity_crypto_storage(db(), m_store);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->protected_field_count, 7u);
}

// Python's `cryptography` opens a resealed value with the key read from the
// keyring and the v3 associated data written out here from its stated format:
// the reseal is plain AES-256-GCM, not a format that only round-trips itself.
TEST_F(AccountBoundTest, PythonOpensAResealedValue) {
    using namespace std::string_literals;
    plant_legacy_values();
    auto applied = migrations::apply_account_bound_crypto_v9(db(), v9(), m_store);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    const auto stored = text("SELECT payload_json FROM ondova_continuity_ledger WHERE event_id = 'evt-1'");
    ASSERT_TRUE(stored && stored->starts_with(crypto::FIELD_V3_PREFIX));
    auto decoded = talix::crypto::base64url_decode(std::string_view(*stored).substr(crypto::FIELD_V3_PREFIX.size()));
    ASSERT_TRUE(decoded.has_value());
    const auto envelope = nlohmann::json::parse(decoded->begin(), decoded->end());
    EXPECT_EQ(envelope["accountRef"], OWNER);
    const std::string key_id = envelope["keyId"];
    auto key = m_store.load("continuity-data-" + key_id.substr(crypto::CONTINUITY_KEY_ID_PREFIX.size()));
    ASSERT_TRUE(key.has_value() && key->has_value());

    const std::string aad = "corvantis.talix.field-at-rest.v3\0"s + OWNER + '\0' + "continuity" + '\0' + "evt-1" +
                            '\0' + "conversations.messages" + '\0' + "1" + '\0' + "device.phone" + '\0' + "payload";
    nlohmann::json request = {
        {"key", talix::crypto::base64url_encode((*key)->reveal())},
        {"nonce", envelope["nonce"]},
        {"ciphertext", envelope["ciphertext"]},
        {"aad", talix::crypto::base64url_encode(aad)},
    };
    const char* script =
        "import base64,json,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "r=json.load(sys.stdin)\n"
        "b=lambda s: base64.urlsafe_b64decode(s+'='*(-len(s)%4))\n"
        "sys.stdout.write(AESGCM(b(r['key'])).decrypt(b(r['nonce']),b(r['ciphertext']),b(r['aad'])).decode())\n";
    // The key goes to Python on stdin, never on its command line.
    auto opened = talix::test::run_command({"python3", "-c", script}, std::chrono::seconds(60), std::nullopt,
                                           request.dump());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->exit_code, 0) << opened->output;
    EXPECT_EQ(opened->output, R"({"text":"payload one"})");
}

TEST_F(AccountBoundTest, NoLegacyValuesRecordsZeroAndStillVerifies) {
    auto applied = migrations::apply_account_bound_crypto_v9(db(), v9(), m_store);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(count("SELECT resealed_field_count FROM ondova_account_crypto_binding_state"), 0);
    EXPECT_TRUE(v9_recorded());
}

// Each bad stored value beside a valid data set stops the step with its
// sentence; nothing of the step remains and every value is as it was.
TEST_F(AccountBoundTest, BadStoredValuesRollBackTheWholeStep) {
    struct Case {
        const char* name;
        std::function<void(AccountBoundTest&)> plant;
        std::string_view error;
    };
    const Case cases[] = {
        {"v3 bound to another account",
         [](AccountBoundTest& t) {
             t.insert_contact(OWNER, "contact-x", t.seal_v3(contact_binding("contact-x"), "account.9", "{}"));
         },
         crypto::AUTHENTICATION_FAILED},
        {"v2 with a tampered recordId",
         [](AccountBoundTest& t) {
             // The envelope claims another record than the one it was sealed for.
             auto tampered =
                 talix::test::with_record_id(t.seal_v2(contact_binding("contact-x"), "{}"), "contact-other");
             ASSERT_TRUE(tampered.has_value()) << tampered.error();
             t.insert_contact(OWNER, "contact-x", *tampered);
         },
         crypto::AUTHENTICATION_FAILED},
        {"NULL protected_json counts as plaintext",
         [](AccountBoundTest& t) { t.insert_contact(OWNER, "contact-x", std::nullopt); }, crypto::VERIFICATION_FAILED},
        {"plaintext in a sealed column",
         [](AccountBoundTest& t) { t.insert_contact(OWNER, "contact-x", R"({"name":"plain"})"); },
         crypto::VERIFICATION_FAILED},
        {"owner with a leading zero",
         [](AccountBoundTest& t) {
             t.insert_contact("account.07", "contact-x", t.seal_v2(contact_binding("contact-x"), "{}"));
         },
         crypto::VERIFICATION_FAILED},
        {"owner account zero",
         [](AccountBoundTest& t) {
             t.insert_contact("account.0", "contact-x", t.seal_v2(contact_binding("contact-x"), "{}"));
         },
         crypto::VERIFICATION_FAILED},
        {"v3 value that is not JSON",
         [](AccountBoundTest& t) {
             t.insert_contact(OWNER, "contact-x", t.seal_v3(contact_binding("contact-x"), OWNER, "not json"));
         },
         crypto::VERIFICATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        plant_legacy_values();
        c.plant(*this);
        const auto before = stored_values();
        auto applied = migrations::apply_account_bound_crypto_v9(db(), v9(), m_store);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(stored_values(), before);
        EXPECT_FALSE(v9_recorded());
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ondova_account_crypto_binding_state'"), 0);
        EXPECT_TRUE(db().is_autocommit());
    }
}

TEST_F(AccountBoundTest, RecordedVersionChecksStateAndDrift) {
    struct Case {
        const char* name;
        const char* change;
        std::string error;
    };
    const Case cases[] = {
        {"state row missing", "DELETE FROM ondova_account_crypto_binding_state", std::string(crypto::STORAGE_UNAVAILABLE)},
        {"checksum drift", "UPDATE ondova_schema_migrations SET checksum = upper(checksum) WHERE version = 9",
         "Ondova migration checksum drift for version 9 (account_bound_crypto)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto applied = migrations::apply_account_bound_crypto_v9(db(), v9(), m_store);
        ASSERT_TRUE(applied.has_value()) << applied.error();
        exec(c.change);
        auto checked = migrations::apply_account_bound_crypto_v9(db(), v9(), m_store);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.error);
    }
}

// A value damaged after version 9 stops every start with the
// authentication sentence; once it is restored the next start completes.
TEST_F(AccountBoundTest, DamagedValueFailsTheStartUntilRestored) {
    plant_legacy_values();
    auto applied = migrations::apply(db(), &m_migration);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    const auto good = text("SELECT protected_json FROM ondova_continuity_contacts_agents");
    ASSERT_TRUE(good.has_value());
    auto bad = db().execute("UPDATE ondova_continuity_contacts_agents SET protected_json = ?1",
                            seal_v3(contact_binding("contact-1"), "account.9", "{}"));
    ASSERT_TRUE(bad.has_value()) << bad.error();
    auto stopped = migrations::apply(db(), &m_migration);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), crypto::AUTHENTICATION_FAILED);

    auto restored = db().execute("UPDATE ondova_continuity_contacts_agents SET protected_json = ?1", *good);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    auto healed = migrations::apply(db(), &m_migration);
    EXPECT_TRUE(healed.has_value()) << healed.error();
}

// The whole schema run by a child stopped hard inside version 9: reopened,
// either every value is v3 with the ledger row or every value is as before
// and version 9 is absent; the next run completes.
TEST_F(AccountBoundTest, HardStopInsideVersion9LeavesAllOrNothing) {
    using talix::failpoint::Action;
    struct Stop {
        const char* failpoint;
        Action action;
    };
    const Stop stops[] = {
        {"account_bound.value_resealed", Action::exit},
        {"account_bound.state_recorded", Action::abort},
        {"account_bound.ledger_recorded", Action::exit},
    };
    const auto keyring_env = KeyringEnvironment::session().child_environment();
    const auto env = talix::test::environment_with(keyring_env);
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.failpoint);
        TearDown();
        SetUp();
        plant_legacy_values();
        const auto before = stored_values();
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path(), "all"}, stop.failpoint, stop.action,
            keyring_env);
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_EQ(stored_values(), before);
        EXPECT_FALSE(v9_recorded());
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ondova_account_crypto_binding_state'"), 0);

        auto rerun = talix::test::run_command(
            {talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path(), "all"}, std::chrono::seconds(120), env);
        ASSERT_TRUE(rerun.has_value()) << rerun.error();
        EXPECT_EQ(rerun->exit_code, 0) << rerun->output;
        expect_resealed();
        EXPECT_EQ(count("SELECT MAX(version) FROM ondova_schema_migrations"), 22);
    }
}

}  // namespace
}  // namespace talix::ondova::at_rest_testing
