// The promotion of the vault's onboarding notes into profile facts over real
// vault notes indexed by the vault commands (a local folder, and a folder
// with a quote in its name on a machine reached through a loopback sshd),
// into a real account ledger: a second run writes nothing, an edited section
// gives one new revision, vanished sections are retired, interview answers
// retire and then stop the promotion, and a long heading no longer stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/identity/onboarding.h"
#include "memory/identity/profile_facts.h"
#include "memory/vault/vault_fixture.h"
#include "support/ssh_server.h"

namespace talix::memory::vault::testing {
namespace promotion_test {

namespace documents = memory::documents;

std::shared_ptr<cipher::MemoryFieldCipher> fixed_cipher() {
    std::vector<std::uint8_t> key(32, 0x5a);
    auto made = cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key));
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

class PromotionTest : public VaultCommandsTest {
protected:
    void SetUp() override {
        VaultCommandsTest::SetUp();
        if (HasFatalFailure()) return;
        auto cipher = fixed_cipher();
        auto state = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = std::nullopt,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = {},
            .transition_lock = &m_transition,
            .field_cipher_source = [cipher](std::string_view) -> Result<std::shared_ptr<cipher::MemoryFieldCipher>> {
                return cipher;
            },
        });
        ASSERT_TRUE(state) << state.error();
        m_memory = *state;
        m_memory->with_artifact_workspace_root(m_root);
        auto activated = m_memory->activate_account(7);
        ASSERT_TRUE(activated) << activated.error();
    }

    bool promote() {
        auto promoted = documents::promote_onboarding_vault_facts_once(*m_memory, m_root);
        EXPECT_TRUE(promoted) << promoted.error();
        return promoted.value_or(false);
    }

    // id -> record, tombstoned ones included.
    std::map<std::string, types::MemoryRecord> facts() {
        auto records = memory::commands::read_memory_records(*m_memory, true);
        EXPECT_TRUE(records) << records.error();
        std::map<std::string, types::MemoryRecord> out;
        for (auto& record : records.value_or(std::vector<types::MemoryRecord>{}))
            if (record.memory_id.starts_with("profile_fact:")) out.emplace(record.memory_id, std::move(record));
        return out;
    }

    // "<revision><+ live|- tombstoned>" per fact id, for compact expectations.
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        for (const auto& [id, record] : facts())
            out[id.substr(13)] = std::to_string(record.revision) + (record.tombstone ? "-" : "+");
        return out;
    }

    std::string ledger_footprint() {
        auto records = memory::commands::read_memory_records(*m_memory, true);
        EXPECT_TRUE(records);
        std::string out;
        for (const auto& record : records.value_or(std::vector<types::MemoryRecord>{}))
            out += record.memory_id + "@" + std::to_string(record.revision) + record.event_id + " ";
        return out;
    }

    void state_fact(const std::string& key, const std::string& value) {
        auto written = documents::write_user_profile_fact(*m_memory, {key, value, 0});
        ASSERT_TRUE(written) << written.error();
    }

    PoisonableMutex m_transition;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
};

const std::string ABOUT_ME =
    "Intro line\n## Work style\nShort answers.\n## Tools\n\n## Work Style\nLong answers.\n## Goals\nShip v2.\n";
const std::string ABOUT_BUSINESS = "## Maps\nWe sell maps.\n## Customers\nHarbours.\n";

TEST_F(PromotionTest, ASecondRunWritesNothingAndAnEditGivesOneNewRevision) {
    write_all(m_vault / "context" / "about-me.md", ABOUT_ME);
    write_all(m_vault / "context" / "about-business.md", ABOUT_BUSINESS);
    configure_local(m_vault);
    state_fact("onboarding_about_me", "The whole note, saved earlier.");

    EXPECT_TRUE(promote());
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"onboarding_about_me", "2-"},
                                                            {"onboarding_about_me_work_style", "1+"},
                                                            {"onboarding_about_me_goals", "1+"},
                                                            {"onboarding_about_business_maps", "1+"},
                                                            {"onboarding_about_business_customers", "1+"}}));
    const auto work_style = facts().at("profile_fact:onboarding_about_me_work_style");
    EXPECT_EQ(work_style.markdown, "Long answers.");
    EXPECT_EQ(work_style.data.at("onboardingSourceHash"), crypto::sha256_hex("Long answers."));
    EXPECT_EQ(work_style.data.at("onboardingNoteHash"),
              text("SELECT hash FROM memory_notes WHERE relative_path = 'context/about-me.md'"));
    EXPECT_EQ(work_style.data.at("onboardingSource"), std::string(documents::VAULT_BOOTSTRAP_SOURCE));

    const std::string after_first = ledger_footprint();
    EXPECT_FALSE(promote());
    EXPECT_EQ(ledger_footprint(), after_first);

    // One section edited, one removed.
    write_all(m_vault / "context" / "about-me.md",
              "Intro line\n## Work style\nLong answers.\n## Goals\nShip v3.\n");
    write_all(m_vault / "context" / "about-business.md", "## Maps\nWe sell maps.\n");
    ok("sync_memory_vault");
    EXPECT_TRUE(promote());
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"onboarding_about_me", "2-"},
                                                            {"onboarding_about_me_work_style", "1+"},
                                                            {"onboarding_about_me_goals", "2+"},
                                                            {"onboarding_about_business_maps", "1+"},
                                                            {"onboarding_about_business_customers", "2-"}}));
    EXPECT_FALSE(promote());

    // With the facts in place the user document shows no vault fallback.
    auto document = documents::read_user_document(*m_memory);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->markdown.find(documents::FALLBACK_HEADER), std::string::npos);
    EXPECT_NE(document->markdown.find("Ship v3."), std::string::npos);

    // A note without any "## " heading retires all of its promoted facts.
    write_all(m_vault / "context" / "about-business.md", "Just prose about maps.\n");
    ok("sync_memory_vault");
    EXPECT_TRUE(promote());
    EXPECT_EQ(states().at("onboarding_about_business_maps"), "2-");
    EXPECT_FALSE(promote());
    // Now uncovered, the note shows as unverified text.
    document = documents::read_user_document(*m_memory);
    ASSERT_TRUE(document) << document.error();
    EXPECT_TRUE(document->markdown.ends_with("### About business\n\nJust prose about maps.\n"));
}

TEST_F(PromotionTest, InterviewAnswersRetireTheNotesFactsAndStopItsPromotion) {
    write_all(m_vault / "context" / "about-me.md", ABOUT_ME);
    write_all(m_vault / "context" / "about-business.md", ABOUT_BUSINESS);
    configure_local(m_vault);
    ASSERT_TRUE(promote());

    auto saved = documents::save_onboarding_profile_facts(
        *m_memory, {{"onboarding_preferences", "Short answers, please.", "interview"}});
    ASSERT_TRUE(saved) << saved.error();
    auto now = states();
    EXPECT_EQ(now.at("onboarding_about_me_work_style"), "2-");
    EXPECT_EQ(now.at("onboarding_about_me_goals"), "2-");
    EXPECT_EQ(now.at("onboarding_about_business_maps"), "1+");

    // While the answer stands, a changed note is left alone.
    write_all(m_vault / "context" / "about-me.md", "## Goals\nShip v4.\n");
    ok("sync_memory_vault");
    const std::string before = ledger_footprint();
    EXPECT_FALSE(promote());
    EXPECT_EQ(ledger_footprint(), before);
}

TEST_F(PromotionTest, ALongHeadingIsPromotedAndTheNextNoteStillIs) {
    const std::string heading = "What I would like every assistant to know about the way I plan my working week";
    write_all(m_vault / "context" / "about-me.md", "## " + heading + "\nMondays are for planning.\n");
    write_all(m_vault / "context" / "about-business.md", ABOUT_BUSINESS);
    configure_local(m_vault);
    EXPECT_TRUE(promote());
    const auto now = states();
    const auto long_one = std::find_if(now.begin(), now.end(), [](const auto& entry) {
        return entry.first.starts_with("onboarding_about_me_what_i_would_like");
    });
    ASSERT_NE(long_one, now.end());
    EXPECT_LE(long_one->first.size(), 64u);
    EXPECT_TRUE(long_one->first.ends_with(crypto::sha256_hex(heading).substr(0, 8)));
    EXPECT_EQ(long_one->second, "1+");
    EXPECT_EQ(now.at("onboarding_about_business_maps"), "1+");
    EXPECT_FALSE(promote());
}

TEST_F(PromotionTest, NothingToPromoteAndNoAccount) {
    EXPECT_FALSE(promote());  // no vault notes at all
    write_all(m_vault / "context" / "about-me.md", ABOUT_ME);
    configure_local(m_vault);
    ASSERT_TRUE(m_memory->clear_account());
    auto refused = documents::promote_onboarding_vault_facts_once(*m_memory, m_root);
    EXPECT_EQ(refused.error(), std::string(memory::commands::NO_ACTIVE_ACCOUNT));
}

class RemotePromotionTest : public PromotionTest {
protected:
    static void SetUpTestSuite() {
        PromotionTest::SetUpTestSuite();
        auto server = test::SshServer::start();
        if (server)
            s_server = std::move(*server);
        else
            s_server_error = server.error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        PromotionTest::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(s_server) << s_server_error;
        PromotionTest::SetUp();
        if (HasFatalFailure()) return;
        m_env.set("PATH", s_server->path_with_wrapper());
        m_remote = m_dir->path() / "it's vault";
        ok("save_machine", {{"input", {{"id", "m-lab"}, {"name", "Lab"}, {"role", "r"}, {"os", "linux"},
                                       {"connectionMode", "ssh"}, {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                       {"tags", Value::array()}}}});
    }

    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::string s_server_error;
    fs::path m_remote;
};

TEST_F(RemotePromotionTest, NotesOnAnAttachedMachineArePromotedOnce) {
    write_all(m_remote / "context" / "about-me.md", ABOUT_ME);
    ok("configure_memory_vault", {{"input", {{"rootPath", m_remote.string()}, {"machineId", "m-lab"}}}});
    EXPECT_TRUE(promote());
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"onboarding_about_me_work_style", "1+"},
                                                            {"onboarding_about_me_goals", "1+"}}));
    EXPECT_FALSE(promote());
    write_all(m_remote / "context" / "about-me.md", "## Work style\nLong answers.\n## Goals\nShip v3.\n");
    ok("sync_memory_vault");
    EXPECT_TRUE(promote());
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"onboarding_about_me_work_style", "1+"},
                                                            {"onboarding_about_me_goals", "2+"}}));
}

}  // namespace promotion_test
}  // namespace talix::memory::vault::testing
