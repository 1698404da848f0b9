// Signing one continuity event of the signed-in account for the phone link,
// through the dispatcher on a real workspace: the installation identity is
// made on first use, the caller's runtime must be this installation's byte
// for byte, and the event is signed with the installation's key from the
// throwaway keyring.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "crypto/base64.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/vault/continuity_signing_command.h"
#include "ondova/identity.h"
#include "vault_fixture.h"
#include "workspace/database.h"

namespace talix::memory::vault::testing {
namespace continuity_signing_test {

class ContinuitySigningCommandTest : public VaultCommandsTest {
protected:
    void SetUp() override {
        VaultCommandsTest::SetUp();
        ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
        auto memory = commands::MemoryCommandState::production({
            .memory_root = m_root / "system" / "memory",
            .database_path = std::nullopt,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = [](std::string_view) -> Result<void> { return {}; },
        });
        ASSERT_TRUE(memory) << memory.error();
        m_memory = *memory;
        ASSERT_TRUE(m_states->manage(m_memory));
    }

    std::vector<dispatcher::CommandTable> command_tables() const override {
        return {workspace::commands::command_table(), continuity_signing_command_table()};
    }

    // The identity the first signing call made (or found).
    ondova::identity::OndovaInstallationIdentity identity() {
        auto database = workspace::open_database(m_root);
        EXPECT_TRUE(database) << database.error();
        auto loaded = ondova::identity::load_ondova_installation_identity(*database);
        EXPECT_TRUE(loaded && loaded->has_value());
        return loaded && loaded->has_value() ? **loaded : ondova::identity::OndovaInstallationIdentity{};
    }

    Value context(const std::string& runtime_id) {
        return {{"accountRef", "account.1"},
                {"streamId", "stream.memory.account.1.device.desk"},
                {"streamSequence", 1},
                {"runtimeId", runtime_id},
                {"correlationId", "corr.one"},
                {"causationId", "cause.one"},
                {"previousEventHash", nullptr}};
    }

    // One listed continuity event of account 1.
    std::string event_id() {
        types::MemoryRecordMutation mutation;
        mutation.title = "Prefers tea";
        mutation.markdown = "Plain body";
        mutation.field_classification = types::MemoryFieldClassification::standard;
        auto written = commands::write_memory_record(*m_memory, mutation);
        EXPECT_TRUE(written) << written.error();
        auto events = commands::read_memory_continuity_events(*m_memory);
        EXPECT_TRUE(events && events->size() == 1u);
        return events && !events->empty() ? events->front().event_id : std::string();
    }

    std::shared_ptr<commands::MemoryCommandState> m_memory;
};

TEST_F(ContinuitySigningCommandTest, TheFirstCallMakesTheIdentityAndSignsWithItsKey) {
    // No identity yet: the runtime id cannot be known before the first call,
    // which makes the identity and then refuses a runtime that is not it.
    EXPECT_EQ(refused("sign_memory_continuity_event", {{"eventId", "none"}, {"context", context("runtime.other")}}),
              CONTINUITY_RUNTIME_MISMATCH);
    const auto made = identity();
    ASSERT_FALSE(made.runtime_id.empty());

    ASSERT_TRUE(m_memory->activate_account(1));
    const std::string id = event_id();
    // Blanks around the event id are not part of it.
    const Value signed_event = ok("sign_memory_continuity_event",
                                  {{"eventId", " \t" + id + "\n"}, {"context", context(made.runtime_id)}});
    EXPECT_EQ(signed_event.at("eventId"), id);
    EXPECT_EQ(signed_event.at("signature").at("keyId"), made.public_key.key_id);
    EXPECT_EQ(signed_event.at("signature").at("algorithm"), "Ed25519");
    // The same identity signs again: nothing new was made.
    EXPECT_EQ(identity(), made);
}

TEST_F(ContinuitySigningCommandTest, RefusalsKeepEachLayersSentence) {
    ASSERT_TRUE(m_memory->activate_account(1));
    const std::string id = event_id();
    // The first call makes the identity (and refuses the runtime it names).
    refused("sign_memory_continuity_event", {{"eventId", id}, {"context", context("runtime.other")}});
    const std::string runtime = identity().runtime_id;
    std::string upper = runtime;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, runtime);

    struct Case {
        std::string name;
        Value arguments;
        std::string sentence;
    };
    const Case cases[] = {
        {"runtime differing only in letter case", {{"eventId", id}, {"context", context(upper)}},
         std::string(CONTINUITY_RUNTIME_MISMATCH)},
        {"unknown event", {{"eventId", "event.unknown"}, {"context", context(runtime)}},
         "memory continuity event is unavailable or blocked by sync policy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused("sign_memory_continuity_event", c.arguments), c.sentence);
    }
    ASSERT_TRUE(m_memory->clear_account());
    EXPECT_EQ(refused("sign_memory_continuity_event", {{"eventId", id}, {"context", context(runtime)}}),
              "memory authorization denied: no active authenticated Corvantis account");
}

}  // namespace continuity_signing_test
}  // namespace talix::memory::vault::testing
