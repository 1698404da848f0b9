// Continuity signing and import on the bound account's ledger, and the
// backup commands' checks made before any lock: signed events verify with
// OpenSSL's own Ed25519 verifier, unknown events and foreign contexts sign
// nothing, received records must name the bound owner, and a backup
// exported through the facade merges back into another account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "memory/commands/authority.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"
#include "memory/ledger/reads.h"
#include "local_state.h"
#include "memory/node/phone_fact.h"
#include "support/child_process.h"

namespace talix::memory::commands::test {
namespace continuity_test {

// RFC 8032 section 7.1, test 1.
constexpr std::string_view SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

crypto::Bytes from_hex(std::string_view hex) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

hooks::MemoryContinuitySigningContext context_for(std::string account_ref) {
    return hooks::MemoryContinuitySigningContext{
        .account_ref = account_ref,
        .stream_id = "stream.memory." + account_ref + ".device.desk",
        .stream_sequence = 1,
        .runtime_id = "runtime.desk",
        .correlation_id = "corr.one",
        .causation_id = "cause.one",
        .previous_event_hash = std::nullopt,
    };
}

types::MemoryRecordMutation standard_fact(std::string title) {
    types::MemoryRecordMutation mutation;
    mutation.title = std::move(title);
    mutation.markdown = "Plain body";
    mutation.field_classification = types::MemoryFieldClassification::standard;
    return mutation;
}

// OpenSSL's verdict on `signature` over `message` with the seed's public key.
bool openssl_verifies(const talix::test::TempDir& dir, const std::string& message, const crypto::Bytes& signature) {
    auto public_key = crypto::ed25519_public_key(from_hex(SEED_HEX));
    EXPECT_TRUE(public_key) << public_key.error();
    if (!public_key) return false;
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix.
    crypto::Bytes der = from_hex("302a300506032b6570032100");
    der.insert(der.end(), public_key->begin(), public_key->end());
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + crypto::base64_encode(crypto::ByteView(der)) +
                            "\n-----END PUBLIC KEY-----\n";
    EXPECT_TRUE(dir.write_file("pub.pem", pem));
    EXPECT_TRUE(dir.write_file("message", message));
    EXPECT_TRUE(dir.write_file("signature", crypto::as_text(crypto::ByteView(signature))));
    auto verified = talix::test::run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"),
                                              "-rawin", "-in", dir.file("message"), "-sigfile",
                                              dir.file("signature")});
    EXPECT_TRUE(verified) << verified.error();
    return verified && verified->exit_code == 0;
}

using MemoryContinuityTest = LocalMemoryState;
using memory::test::phone_fact;

TEST_F(MemoryContinuityTest, SignedEventsOfTheBoundAccountVerifyWithOpenSsl) {
    activate(1);
    auto written = write_memory_record(*m_state, standard_fact("Prefers tea"));
    ASSERT_TRUE(written) << written.error();
    auto events = read_memory_continuity_events(*m_state);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 1u);
    const auto& event = events->front();
    EXPECT_EQ(event.entity_id, written->record.memory_id);

    const auto key = from_hex(SEED_HEX);
    auto signed_envelope = sign_continuity_event(*m_state, event.event_id, context_for("account.1"), "key.desk", key);
    ASSERT_TRUE(signed_envelope) << signed_envelope.error();
    EXPECT_EQ(signed_envelope->signature.algorithm, "Ed25519");
    EXPECT_EQ(signed_envelope->signature.key_id, "key.desk");
    // The same step through the authority path gives the same envelope.
    auto through_authority = sign_continuity_event_under_authority(*m_state, "account.1", event.event_id,
                                                                   context_for("account.1"), "key.desk", key);
    ASSERT_TRUE(through_authority) << through_authority.error();
    EXPECT_EQ(*through_authority, *signed_envelope);

    auto value = hooks::signing_value(signed_envelope->envelope, signed_envelope->integrity);
    ASSERT_TRUE(value) << value.error();
    auto message = json::canonical_json(*value);
    ASSERT_TRUE(message) << message.error();
    auto signature = crypto::base64url_decode(signed_envelope->signature.value);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(openssl_verifies(*m_dir, *message, *signature));
    std::string tampered = *message;
    tampered.replace(tampered.find("Prefers tea"), 11, "Prefers tee");
    EXPECT_FALSE(openssl_verifies(*m_dir, tampered, *signature));
}

TEST_F(MemoryContinuityTest, EventsThatAreNotListedOrForeignContextsSignNothing) {
    activate(1);
    auto none = read_memory_continuity_events(*m_state);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    auto written = write_memory_record(*m_state, standard_fact("Listed"));
    ASSERT_TRUE(written) << written.error();
    auto events = read_memory_continuity_events(*m_state);
    ASSERT_TRUE(events && events->size() == 1u);
    const std::string listed = events->front().event_id;

    // A sealed record's events leave the list.
    auto mutation = standard_fact("Sealed later");
    auto sealed_first = write_memory_record(*m_state, mutation);
    ASSERT_TRUE(sealed_first) << sealed_first.error();
    auto sealing = mutation;
    sealing.memory_id = sealed_first->record.memory_id;
    sealing.field_classification = types::MemoryFieldClassification::sensitive;
    sealing.expected_revision = 1;
    ASSERT_TRUE(write_memory_record(*m_state, sealing));

    struct Case {
        std::string name;
        std::string event_id;
        hooks::MemoryContinuitySigningContext context;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"never issued", "event.memory.none", context_for("account.1"), std::string(CONTINUITY_EVENT_UNAVAILABLE)},
        {"record now sealed", sealed_first->record.event_id, context_for("account.1"),
         std::string(CONTINUITY_EVENT_UNAVAILABLE)},
        {"context of another account", listed, context_for("account.2"),
         "memory continuity signing accountRef does not match the active account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = sign_continuity_event(*m_state, c.event_id, c.context, "key.desk", from_hex(SEED_HEX));
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), c.error);
    }
}

TEST_F(MemoryContinuityTest, ReceivedRecordsMustNameTheBoundOwner) {
    activate(1);
    auto written = write_memory_record(*m_state, standard_fact("From the phone"));
    ASSERT_TRUE(written) << written.error();
    auto db = open_ledger(1);
    auto stored = ledger::read_raw(db, written->record.memory_id);
    ASSERT_TRUE(stored && *stored);
    types::MemoryRecord received = **stored;
    received.title = "Edited on the phone";
    received.revision = 2;
    received.hlc.counter = 2;
    received.hlc.wall_time = "2099-01-01T00:00:00.000Z";
    received.updated_at = "2099-01-01T00:00:00.000Z";
    received.event_id = "event.memory.phone.two";
    received.content_hash.clear();

    const std::string before = footprint(1);
    for (const auto& source : {std::optional<std::string>(), std::optional<std::string>("account.2")}) {
        SCOPED_TRACE(source.value_or("<absent>"));
        auto foreign = received;
        foreign.provenance.source_id = source;
        auto refused = import_continuity_record_under_authority(*m_state, "account.1", foreign);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CONTINUITY_OWNER_MISMATCH);
    }
    EXPECT_EQ(footprint(1), before);

    auto imported = import_continuity_record_under_authority(*m_state, "account.1", received);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->applied);
    auto after = ledger::read_raw(db, written->record.memory_id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->title, "Edited on the phone");
}

// A profile fact received from the phone is normalised before the owner
// check and filed in the graph after its write; one the normalisation
// refuses writes nothing.
TEST_F(MemoryContinuityTest, ReceivedProfileFactsAreNormalisedAndFiled) {
    activate(1);
    auto db = open_ledger(1);
    const auto count = [&](const std::string& sql) {
        return db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); })
            .value()
            .value_or(-1);
    };

    const std::string before = footprint(1);
    auto refused = import_continuity_record_under_authority(
        *m_state, "account.1",
        phone_fact("profile_fact:favorite_color", {{"type", "preference"}, {"value", "green"}}, "", "account.1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(footprint(1), before);

    auto imported = import_continuity_record_under_authority(
        *m_state, "account.1", phone_fact("profile_fact:favorite_color", {{"value", "Deep green"}}, "", "account.1"));
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->applied);
    EXPECT_EQ(imported->record.data.value("key", ""), "favorite_color");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_embeddings WHERE source_node_id = 'profile_fact:favorite_color'"
                    " AND is_stale = 0"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_edges WHERE to_node_id = 'profile_fact:favorite_color'"), 1);
}

TEST_F(MemoryContinuityTest, BackupPathChecksComeBeforeAnyLock) {
    // With both locks poisoned, the path and size checks still answer
    // with their own sentences.
    activate(1);
    EXPECT_THROW(static_cast<void>(m_state->with_active_session(
                     [](MemoryCommandSession&) -> Result<void> { throw std::runtime_error("x"); })),
                 std::runtime_error);
    const std::string oversized = m_dir->file("oversized.json");
    {
        std::ofstream out(oversized);
        ASSERT_TRUE(out);
    }
    std::filesystem::resize_file(oversized, backup::MAX_BACKUP_FILE_BYTES + 1);

    struct Case {
        std::string name;
        std::function<Result<void>()> call;
        std::string error;
    };
    const auto drop = [](auto&& answered) -> Result<void> {
        if (!answered) return fail(answered.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"export without a destination", [&] { return drop(export_memory_node_backup(*m_state, "", "1.0")); },
         std::string(BACKUP_DESTINATION_REQUIRED)},
        {"import without a file", [&] { return drop(import_memory_node_backup(*m_state, "")); },
         std::string(BACKUP_FILE_REQUIRED)},
        {"import of an oversized file", [&] { return drop(import_memory_node_backup(*m_state, oversized)); },
         std::string(BACKUP_TOO_LARGE)},
        {"export with a path",
         [&] { return drop(export_memory_node_backup(*m_state, m_dir->file("x.json"), "1.0")); },
         std::string(TRANSITION_LOCK_POISONED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = c.call();
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), c.error);
    }
}

TEST_F(MemoryContinuityTest, BackupExportedByOneAccountMergesIntoAnother) {
    activate(1);
    ASSERT_TRUE(write_memory_record(*m_state, standard_fact("Travels by train")));
    ASSERT_TRUE(write_memory_record(*m_state, standard_fact("Reads on Sundays")));
    const std::string path = m_dir->file("talix-node-backup.json");
    auto exported = export_memory_node_backup(*m_state, path, "2.1.0");
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->path, path);
    EXPECT_EQ(exported->counts.node_count, 2u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    activate(2);
    auto imported = import_memory_node_backup(*m_state, path);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->nodes_added, 2u);
    auto records = read_memory_records(*m_state, false);
    ASSERT_TRUE(records) << records.error();
    std::vector<std::string> titles;
    for (const auto& record : *records) titles.push_back(record.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Reads on Sundays", "Travels by train"}));
    // A second import adds nothing new.
    auto again = import_memory_node_backup(*m_state, path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->nodes_added, 0u);
}

}  // namespace continuity_test
}  // namespace talix::memory::commands::test
