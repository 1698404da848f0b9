// Start-up over a workspace whose continuity data was sealed before values
// were bound to their owner account, end to end in the real window. The
// workspace is made here as an older TALIX OS left it: its continuity schema
// stops before the account binding, account 7 is signed in, and one contact
// of account 7 holds a legacy sealed value whose envelope was altered, with
// the data key in the keyring the program uses. The program's binding of
// that value fails authentication, so start-up stops and the window shows
// why, leaving the workspace as it was; with the value as it was sealed, the
// next start binds it to its owner and opens the workspace.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/protected_text.h"
#include "support/scoped_env.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"
#include "workspace/workspace_layout.h"

namespace talix::e2e {
namespace sealed_value_startup_test {

constexpr std::string_view SEALED_STOPPED_MESSAGE =
    "TALIX OS could not finish starting. Your workspace has been preserved.";
constexpr std::string_view SEALED_READY_MESSAGE = "TALIX OS workspace is ready.";
constexpr std::string_view SEALED_OWNER = "account.7";
constexpr std::string_view SEALED_CONTACT_TEXT = R"({"displayName":"Alice","email":"alice@example.org"})";
constexpr std::string_view OLDER_SCHEMA_END = "the older schema ends before the account binding";

// The binding a contact's protected column is sealed under.
ondova::crypto::ContinuityFieldBinding sealed_contact_binding(std::optional<std::string> account) {
    ondova::crypto::ContinuityFieldBinding binding;
    binding.revision = 1;
    binding.entity_id = "contact-1";
    binding.entity_type = "projection.contact-agent";
    binding.field = "data";
    binding.account_ref = std::move(account);
    binding.source_device_id = "device.talix.local";
    return binding;
}

// The continuity schema as an older TALIX OS ran it: version 7 by the
// program's own at-rest migration (its data key goes to the keyring), and
// an end where the account binding would begin.
class OlderContinuitySchema final : public ondova::migrations::AtRestCryptoMigration {
public:
    explicit OlderContinuitySchema(ondova::crypto::ContinuityKeyStore& store) : m_at_rest(store) {}

    Result<void> verify_completed(storage::Connection& db) override { return m_at_rest.verify_completed(db); }
    Result<void> migrate(storage::Connection& db, const ondova::migrations::Migration& entry,
                         std::string_view checksum) override {
        return m_at_rest.migrate(db, entry, checksum);
    }
    Result<void> apply_account_bound_crypto_v9(storage::Connection& /*db*/,
                                               const ondova::migrations::Migration& /*entry*/) override {
        return fail(std::string(OLDER_SCHEMA_END));
    }

private:
    ondova::migrations::ContinuityAtRestCryptoMigration m_at_rest;
};

class SealedValueStartupWindowTest : public WindowTest {
protected:
    void SetUp() override {
        HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        auto started = start_harness(std::move(options));
        ASSERT_TRUE(started) << started.error();
        auto made = make_older_workspace();
        ASSERT_TRUE(made) << made.error();
    }

    const std::filesystem::path& root() const { return *m_harness->workspace_root(); }

    // The workspace before the program first sees it; leaves the contact's
    // value as sealed in m_sealed and as planted (altered) in m_altered.
    Result<void> make_older_workspace() {
        TRY(use_harness_session(*m_harness, m_env));
        TRY(workspace::create_workspace_folders(root()));
        {
            auto db = TRY(workspace::open_database(root()));
            TRY(workspace::create_core_tables(db));
            OlderContinuitySchema older(m_store);
            auto schema = ondova::migrations::apply(db, &older);
            if (schema || schema.error() != OLDER_SCHEMA_END)
                return fail("the older schema did not end before the account binding: " +
                            (schema ? std::string("it went on") : schema.error()));
        }
        TRY(sign_in_test_account(*m_harness, m_env));

        auto db = TRY(workspace::open_database(root()));
        m_sealed = TRY(ondova::crypto::protect_unbound_legacy_v2_with_store(
            db, m_store, sealed_contact_binding(std::nullopt), SEALED_CONTACT_TEXT));
        m_altered = TRY(test::with_record_id(m_sealed, "contact-2"));
        TRY(db.execute(
            "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, profile_json, "
            "protected_json, source_entity_id, origin_device_id, revision, updated_at) VALUES (?1, 'contact-1', "
            "'contact', '{}', ?2, 'contact-1', 'device.talix.local', 1, '2026-01-01T00:00:00Z')",
            SEALED_OWNER, m_altered));
        return {};
    }

    // The one number `sql` reads from the workspace database (-1, with a
    // failure, when it reads none).
    std::int64_t count(std::string_view sql) {
        auto n = [&]() -> Result<std::optional<std::int64_t>> {
            auto db = TRY(workspace::open_database(root()));
            return db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        }();
        EXPECT_TRUE(n && *n) << sql << ": " << (n ? "no row" : n.error());
        return n && *n ? **n : -1;
    }

    // The contact's protected value as stored (empty, with a failure, when
    // it cannot be read).
    std::string stored_contact() {
        auto value = [&]() -> Result<std::optional<std::string>> {
            auto db = TRY(workspace::open_database(root()));
            return db.query_one(
                "SELECT protected_json FROM ondova_continuity_contacts_agents WHERE entity_id = 'contact-1'",
                [](const storage::Statement& row) { return row.column_text(0); });
        }();
        EXPECT_TRUE(value && *value) << (value ? "the contact row is gone" : value.error());
        return value && *value ? **value : std::string();
    }

    // What the page shows once start-up has answered (the loading screen
    // has no title of that id): the status screen's heading, message and
    // each listed detail, or, when the workspace opened instead, the frame's
    // status line.
    Result<std::vector<std::string>> startup_screen() {
        std::vector<std::string> shown;
        TRY(wait_until("the start-up status is shown", [&]() -> Result<bool> {
            auto frame = TRY(texts(".frame-status > span"));
            if (!frame.empty()) {
                shown = frame;
                return true;
            }
            auto heading = TRY(texts("#startup-title"));
            if (heading.size() != 1) return false;
            auto message = TRY(texts(".startup-message"));
            // A coded cause reads as its sentence; the whole cause stays under Details.
            auto details = TRY(texts(".startup-details li .startup-detail-plain"));
            auto originals = TRY(texts(".startup-details li .error-original"));
            details.insert(details.end(), originals.begin(), originals.end());
            shown = heading;
            shown.insert(shown.end(), message.begin(), message.end());
            shown.insert(shown.end(), details.begin(), details.end());
            return true;
        }));
        return shown;
    }

    test::ScopedEnv m_env;
    ondova::crypto::OsContinuityKeyStore m_store;
    std::string m_sealed;
    std::string m_altered;
};

TEST_F(SealedValueStartupWindowTest, AnAlteredValueStopsStartUpAndTheRestoredValueIsBound) {
    // Written out here rather than taken from the library, so that the
    // sentence the user reads is pinned by this test.
    const std::string authentication_failed =
        "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
        "returned";
    ASSERT_EQ(count("SELECT MAX(version) FROM ondova_schema_migrations"), 8);

    // The first start stops at the altered value; the window stays and says why.
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    auto screen = startup_screen();
    ASSERT_TRUE(screen) << failure(screen.error());
    EXPECT_EQ(*screen, (std::vector<std::string>{"Start-up stopped", std::string(SEALED_STOPPED_MESSAGE),
                                                 "Ciphertext authentication failed; the protected value was not returned",
                                                 authentication_failed}));
    screenshot("sealed-value-stopped");
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (json{{"required", true},
                             {"message", SEALED_STOPPED_MESSAGE},
                             {"details", json::array({authentication_failed})}}));
    // No area opens behind the stopped status.
    auto areas = texts("#area-title");
    ASSERT_TRUE(areas) << areas.error();
    EXPECT_TRUE(areas->empty());

    // Nothing of the binding step stayed: no version 9, no state row, the
    // value as it was planted.
    EXPECT_EQ(count("SELECT MAX(version) FROM ondova_schema_migrations"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ondova_account_crypto_binding_state'"), 0);
    EXPECT_EQ(stored_contact(), m_altered);

    auto closed = m_harness->close_session(test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    {
        auto db = workspace::open_database(root());
        ASSERT_TRUE(db) << db.error();
        auto restored = db->execute(
            "UPDATE ondova_continuity_contacts_agents SET protected_json = ?1 WHERE entity_id = 'contact-1'",
            m_sealed);
        ASSERT_TRUE(restored) << restored.error();
        ASSERT_EQ(db->changes(), 1);
    }

    // With the value restored the next start finishes and opens the workspace.
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    auto ready = wait_until("the workspace opens", [&]() -> Result<bool> {
        auto footer = TRY(texts(".frame-status-ready > span"));
        auto area = TRY(texts("#area-title"));
        return footer == std::vector<std::string>{std::string(SEALED_READY_MESSAGE)} && area.size() == 1;
    });
    ASSERT_TRUE(ready) << failure(ready.error());
    screenshot("sealed-value-ready");
    auto stopped = texts("#startup-title");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(stopped->empty());
    auto healed = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_EQ(*healed, (json{{"required", false}, {"message", SEALED_READY_MESSAGE}, {"details", json::array()}}));

    // Version 9 is recorded with its state row, and the value is now bound
    // to its owner: it opens as account 7's contact and as nobody else's.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 9"), 1);
    EXPECT_EQ(count("SELECT resealed_field_count FROM ondova_account_crypto_binding_state WHERE id = 'default' AND "
                    "migration_version = 9 AND phase = 'complete'"),
              1);
    EXPECT_EQ(count("SELECT MAX(version) FROM ondova_schema_migrations"), 22);
    const std::string bound = stored_contact();
    EXPECT_TRUE(bound.starts_with(ondova::crypto::FIELD_V3_PREFIX)) << bound;
    auto db = workspace::open_database(root());
    ASSERT_TRUE(db) << db.error();
    auto opened_bound = ondova::crypto::reveal_continuity_bytes_with_store(
        *db, m_store, sealed_contact_binding(std::string(SEALED_OWNER)), bound);
    ASSERT_TRUE(opened_bound) << opened_bound.error();
    EXPECT_EQ(std::string(opened_bound->begin(), opened_bound->end()), SEALED_CONTACT_TEXT);
    auto other =
        ondova::crypto::reveal_continuity_bytes_with_store(*db, m_store, sealed_contact_binding("account.8"), bound);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), authentication_failed);
}

}  // namespace sealed_value_startup_test
}  // namespace talix::e2e
