// One continuity data key the keyring no longer has, or one value synced
// with the phone that no longer opens, in the real window: the program still
// starts, says which part is locked and what to do about it, the areas that
// do not need the sealed values answer, and an artifact save, which needs the
// key for the phone, says the same in words.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <string>

#include "artifacts/record.h"
#include "dispatcher/record_codec.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/keyring_items.h"
#include "storage/sqlite.h"

namespace talix::e2e {
namespace continuity_key_test {

constexpr const char* CONTINUITY_SERVICE = "com.corvantis.zirivuv.continuity-data";
constexpr const char* PHONE_LINK_LOCKED =
    "The phone link is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or "
    "restore its TALIX OS continuity entry, then restart TALIX OS.";

// Removes every item of `service` through the test's own connection.
bool clear_service(const char* service) {
    GError* error = nullptr;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service));
    const gboolean cleared = secret_service_clear_sync(secret_service, nullptr, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    return cleared != FALSE;
}

class ContinuityKeyTest : public SignedInWindowTest {};

// The regression: one continuity data key that could not be loaded stopped
// the whole start ("TALIX OS could not finish starting"), and every area was
// unavailable.
TEST_F(ContinuityKeyTest, AMissingContinuityKeyLocksOnlyWhatNeedsIt) {
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    ASSERT_GE(talix::test::keyring_item_count(CONTINUITY_SERVICE), 1u);
    ASSERT_TRUE(clear_service(CONTINUITY_SERVICE));
    ASSERT_EQ(talix::test::keyring_item_count(CONTINUITY_SERVICE), 0u);

    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_NE(status->value("message", ""), "TALIX OS could not finish starting. Your workspace has been preserved.")
        << status->dump();
    const std::string details = (*status)["details"].dump();
    EXPECT_NE(details.find("continuity_crypto.key_missing"), std::string::npos) << details;
    // The one action: the keyring.
    EXPECT_NE(details.find("Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS."),
              std::string::npos)
        << details;

    // The artifacts: a save queues its event for the phone, which needs the
    // key; the answer is the phone link's sentence with the same one
    // action, not the layer's code. Reading them needs no key.
    artifacts::ArtifactRecord record;
    record.artifact_id = "locked.note";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Written while the phone link is locked";
    record.blocks = {{"block.1", "paragraph", "Kept on the desktop", false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = 1;
    record.created_at = record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = artifacts::record_hash(record).value();
    const json plain = json::parse(dispatcher::write_text(record).value());
    auto saved = invoke("write_artifact_record", json{{"request", {{"record", plain}, {"expectedRevision", nullptr}}}});
    ASSERT_FALSE(saved) << saved->dump();
    EXPECT_NE(saved.error().find(PHONE_LINK_LOCKED), std::string::npos) << saved.error();
    EXPECT_EQ(saved.error().find("continuity_crypto."), std::string::npos) << saved.error();
    for (const char* read : {"read_artifact_snapshot", "read_artifact_snapshot_page"}) {
        SCOPED_TRACE(read);
        auto answer = invoke(read, json::object());
        EXPECT_TRUE(answer) << failure(answer.error());
    }

    // What does not need the key answers.
    for (const char* read : {"read_memory_records", "read_teams_state", "read_scheduler_snapshot"}) {
        SCOPED_TRACE(read);
        auto answer = invoke(read, json::object());
        EXPECT_TRUE(answer) << failure(answer.error());
    }
}

// The regression: one sealed value synced with the phone that failed
// authentication stopped the whole start, and memory, artifacts and the
// workspace were all refused. Locked now as a missing key locks, with the
// repair that fits, at this start and at the next.
TEST_F(ContinuityKeyTest, ADamagedPhoneSyncedValueLocksOnlyWhatNeedsIt) {
    const auto binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    {
        auto db = storage::Connection::open((*m_harness->workspace_root() / "system" / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        // Sealed in form, but its sealed body is not what was sealed.
        auto damaged = db->execute(
            "INSERT INTO ondova_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, "
            "tombstone, hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES ('account.7', "
            "'message.phone.1', 'conversations.messages', 'event.phone.1', 1, 0, '2026-03-01T10:00:00Z', 0, "
            "'device.phone', 'talix-field:v3:eyJub3QiOiJzZWFsZWQifQ', '2026-03-01T10:00:00Z')");
        ASSERT_TRUE(damaged) << damaged.error();
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        if (start > 0) {
            auto again = m_harness->close_session(binary, WAIT);
            ASSERT_TRUE(again) << again.error();
        }
        auto reopened = open_window();
        ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
        auto status = invoke("read_workspace_repair_status", json::object());
        ASSERT_TRUE(status) << failure(status.error());
        EXPECT_NE(status->value("message", ""), "TALIX OS could not finish starting. Your workspace has been preserved.")
            << status->dump();
        const std::string details = (*status)["details"].dump();
        EXPECT_NE(details.find("The phone link and the data synced with the phone are locked: a value synced with the "
                               "phone is damaged or does not match the data key in the OS keyring."),
                  std::string::npos)
            << details;
        EXPECT_NE(details.find("Restore the TALIX OS workspace and its TALIX OS continuity keyring entry from the same "
                               "backup, then restart TALIX OS."),
                  std::string::npos)
            << details;
        EXPECT_NE(details.find("continuity_crypto.authentication_failed"), std::string::npos) << details;
        for (const char* read : {"read_memory_records", "read_teams_state", "read_scheduler_snapshot"}) {
            SCOPED_TRACE(read);
            auto answer = invoke(read, json::object());
            EXPECT_TRUE(answer) << failure(answer.error());
        }
    }
}

}  // namespace continuity_key_test
}  // namespace talix::e2e
