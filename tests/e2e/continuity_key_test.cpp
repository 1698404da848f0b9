// One continuity data key the keyring no longer has, or one value synced
// with the phone that no longer opens, in the real window: the program still
// starts, says what is locked (or, for a damaged value, that only it is) and
// what to do about it, in words with the layer's code under Details; the
// areas that do not need the sealed values answer, and an artifact save or
// read, which needs the key for the phone, says the same in words.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <algorithm>
#include <string>
#include <vector>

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
constexpr const char* AUTHENTICATION_FAILED =
    "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
    "returned";
constexpr const char* PHONE_LINK_LOCKED =
    "The phone link is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or "
    "restore its TALIX OS continuity entry, then restart TALIX OS.";
constexpr const char* KEY_MISSING =
    "continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry before "
    "repair";
// The start-up note of the missing key, as the page shows it.
constexpr const char* LOCKED_NOTE =
    "The phone link and the data synced with the phone are locked: TALIX OS could not load their data key from the "
    "OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.";
// What the Artifacts area says when it cannot read them.
constexpr const char* ARTIFACTS_LOCKED =
    "This needs the data synced with the phone, which is locked: TALIX OS could not load its data key from the OS "
    "keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.";
// The start-up note of a damaged value, as the page shows it.
constexpr const char* DAMAGED_NOTE =
    "A value synced with the phone is damaged or does not match the data key in the OS keyring: TALIX OS cannot "
    "open it, and everything else, the phone link included, works as usual. To clear it, run Start fresh in "
    "Settings without its two options: it deletes the data synced with the phone from this computer, this value "
    "with it, and keeps your memory, notes, Ruvek conversations and artifacts; the phone keeps its own data, and "
    "you pair it again afterwards. Restoring the TALIX OS workspace and its TALIX OS continuity keyring entry from "
    "one backup also opens the value, but everything saved since that backup is lost.";

artifacts::ArtifactRecord note_record(const char* id, const char* title) {
    artifacts::ArtifactRecord record;
    record.artifact_id = id;
    record.kind = artifacts::ArtifactKind::document;
    record.title = title;
    record.blocks = {{"block.1", "paragraph", "Kept on the desktop", false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = 1;
    record.created_at = record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = artifacts::record_hash(record).value();
    return record;
}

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

class ContinuityKeyTest : public SignedInWindowTest {
protected:
    Result<json> save(const artifacts::ArtifactRecord& record) {
        const json plain = json::parse(dispatcher::write_text(record).value());
        return invoke("write_artifact_record", json{{"request", {{"record", plain}, {"expectedRevision", nullptr}}}});
    }

    // Waits until the start-up notes show `plain` with `original` under its
    // Details, read as the page holds them (the fold is closed).
    Result<void> notes_show(const std::string& plain, const std::string& original) {
        return wait_until("the start-up note in words", [&]() -> Result<bool> {
            const auto plains = TRY(texts(".startup-details li .startup-detail-plain"));
            const auto originals = TRY(texts(".startup-details li .error-original"));
            return std::find(plains.begin(), plains.end(), plain) != plains.end() &&
                   std::find(originals.begin(), originals.end(), original) != originals.end();
        });
    }
};

// The regression: one continuity data key that could not be loaded stopped
// the whole start ("TALIX OS could not finish starting"), and every area was
// unavailable. Then: with an artifact stored, the Artifacts area showed the
// layer's "continuity_crypto.key_missing: ..." as its only content, and the
// start-up note repeated that code after its sentence.
TEST_F(ContinuityKeyTest, AMissingContinuityKeyLocksOnlyWhatNeedsIt) {
    auto stored = save(note_record("stored.note", "Stored before the key went"));
    ASSERT_TRUE(stored) << failure(stored.error());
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
    // The status keeps the whole line, code included, for its callers.
    const std::string line = std::string(LOCKED_NOTE) + " " + KEY_MISSING;
    const json details = (*status)["details"];
    EXPECT_NE(std::find(details.begin(), details.end(), line), details.end()) << details.dump();
    // The page says the sentence once, with the one action (the keyring);
    // its coded cause, as the core wrote it, stays under Details.
    auto noted = notes_show(LOCKED_NOTE, KEY_MISSING);
    ASSERT_TRUE(noted) << failure(noted.error());

    // The artifacts: a save queues its event for the phone, which needs the
    // key; the answer is the phone link's sentence with the same one
    // action, not the layer's code.
    auto saved = save(note_record("locked.note", "Written while the phone link is locked"));
    ASSERT_FALSE(saved) << saved->dump();
    EXPECT_NE(saved.error().find(PHONE_LINK_LOCKED), std::string::npos) << saved.error();
    EXPECT_EQ(saved.error().find("continuity_crypto."), std::string::npos) << saved.error();
    // Reading them needs the key for the stored artifact's phone receipt:
    // the answer keeps the layer's sentence, code first, for its callers.
    for (const char* read : {"read_artifact_snapshot", "read_artifact_snapshot_page"}) {
        SCOPED_TRACE(read);
        auto answer = invoke(read, json::object());
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_NE(answer.error().find(std::string("\"") + KEY_MISSING + "\""), std::string::npos) << answer.error();
    }

    // What does not need the key answers.
    for (const char* read : {"read_memory_records", "read_teams_state", "read_scheduler_snapshot"}) {
        SCOPED_TRACE(read);
        auto answer = invoke(read, json::object());
        EXPECT_TRUE(answer) << failure(answer.error());
    }

    // The Artifacts area says it in words, the layer's sentence under Details.
    ASSERT_TRUE(click(".startup-attention button.primary"));
    ASSERT_TRUE(click("#nav-artifacts"));
    auto told = wait_until("the Artifacts area says why it cannot read them", [&]() -> Result<bool> {
        return TRY(texts(".error .error-plain")) == std::vector<std::string>{ARTIFACTS_LOCKED} &&
               TRY(texts(".error .error-details .error-original")) == std::vector<std::string>{KEY_MISSING};
    });
    ASSERT_TRUE(told) << failure(told.error());
    screenshot("artifacts-with-the-continuity-key-missing");
}

// The regression: one sealed value synced with the phone that failed
// authentication stopped the whole start, and memory, artifacts and the
// workspace were all refused. Then: the start said the phone link and its
// data were locked, though nothing else was, and offered only a restore
// that loses what was written since. Now the note says only that value is
// closed, and what each repair keeps or loses, at this start and at the
// next; a Start fresh deletes the value and the note goes with it.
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
        const std::string line = std::string(DAMAGED_NOTE) + " " + AUTHENTICATION_FAILED;
        const json details = (*status)["details"];
        EXPECT_NE(std::find(details.begin(), details.end(), line), details.end()) << details.dump();
        auto noted = notes_show(DAMAGED_NOTE, AUTHENTICATION_FAILED);
        ASSERT_TRUE(noted) << failure(noted.error());
        for (const char* read : {"read_memory_records", "read_teams_state", "read_scheduler_snapshot"}) {
            SCOPED_TRACE(read);
            auto answer = invoke(read, json::object());
            EXPECT_TRUE(answer) << failure(answer.error());
        }
    }

    // The repair the note offers: Start fresh deletes the value, and the
    // note goes at once, with nothing else said.
    auto fresh = invoke("start_fresh_app", json{{"input", {{"confirmation", "RESET"}}}});
    ASSERT_TRUE(fresh) << failure(fresh.error());
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ((*status)["details"].dump().find("A value synced with the phone is damaged"), std::string::npos)
        << status->dump();
    EXPECT_NE(status->value("message", ""), "TALIX OS could not finish starting. Your workspace has been preserved.");
}

}  // namespace continuity_key_test
}  // namespace talix::e2e
