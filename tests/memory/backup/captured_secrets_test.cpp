// A credential typed in chat never becomes a profile fact: the capture skips
// it with the reason "secret_or_credential", and its bytes are found nowhere
// afterwards: not in the closed database file or its write-ahead log, not
// in the continuity feed, not in an exported backup, not in a context card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "memory/backup/export.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/store.h"
#include "memory/node/capture.h"
#include "memory/node/card_request.h"
#include "memory/node/text_safety.h"
#include "support/temp_dir.h"

namespace talix::memory::backup {
namespace captured_secrets_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

node::NodeCaptureInput message(std::string text, std::string message_id) {
    return node::NodeCaptureInput{.account_principal_id = "account.42",
                                  .origin_device_id = "device.desk",
                                  .runtime_id = "runtime.desk",
                                  .agent_id = "velmarr",
                                  .conversation_id = "conv-1",
                                  .source_kind = "talix_desktop.velmarr.user_message",
                                  .text = std::move(text),
                                  .labels = {},
                                  .created_at = "2026-03-01T09:00:00.000Z",
                                  .message_id = std::move(message_id),
                                  .project_id = std::nullopt};
}

struct SecretMessage {
    std::string name;
    std::string text;
    std::string secret;  // the bytes that must not be stored anywhere
};

const std::vector<SecretMessage>& secret_messages() {
    static const std::vector<SecretMessage> cases = {
        {"provider project key in a goal",
         "My goal is to rotate the production API key sk-proj-AbCdEfGhIjKlMnOpQrStUvWx0123456789 before Friday",
         "AbCdEfGhIjKlMnOpQrStUvWx0123456789"},
        {"password set to a value in a task", "My task is to set the db password to hunter2-Correct-Horse",
         "hunter2-Correct-Horse"},
        {"GitHub token in an issue goal", "I need to fix the deploy script, the token is ghp_R2d2C3poX9w8v7U6t5S4r3Q2p1",
         "R2d2C3poX9w8v7U6t5S4r3Q2p1"},
        {"AWS key id in a preference", "I prefer the build workflow with api_key=AKIAQ3EGRV7K2MDX4PLT in the env",
         "AKIAQ3EGRV7K2MDX4PLT"},
        {"bearer JWT as a goal", "My goal is Bearer eyJhbGciOiJIUzI1NiJ9xyzw.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNry",
         "eyJhbGciOiJIUzI1NiJ9xyzw"},
        {"Slack bot token in a task", "My task is to paste xoxb-2048-4096-AbCdEfGhIjKl into the bot config",
         "xoxb-2048-4096-AbCdEfGhIjKl"},
        {"passcode phrase in a goal", "My goal is to remember the passcode is Tangerine-Otter-42",
         "Tangerine-Otter-42"},
    };
    return cases;
}

class CapturedSecretsTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-secrets");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    std::string db_path() const { return m_dir->file("talix.db"); }
};

TEST_F(CapturedSecretsTest, SecretsTypedInChatAreSkippedAndStoredNowhere) {
    std::string feed;
    std::string card;
    {
        auto opened = ledger::MemoryStore::open(db_path());
        ASSERT_TRUE(opened) << opened.error();
        auto& store = *opened;
        store.set_node_clock([] { return node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });

        // A plain fact beside them is still captured, so the screen is not
        // refusing everything.
        auto plain = store.capture_node_memory(message("My goal is to ship the garden planner", "msg-plain"), nullptr);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(plain->status, node::NodeCaptureStatus::Captured);

        int n = 0;
        for (const auto& c : secret_messages()) {
            SCOPED_TRACE(c.name);
            auto result = store.capture_node_memory(message(c.text, "msg-" + std::to_string(n++)), nullptr);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->status, node::NodeCaptureStatus::Skipped);
            EXPECT_EQ(result->reason, node::capture_reason::SECRET_OR_CREDENTIAL);
            EXPECT_FALSE(result->memory_id.has_value());
        }

        const auto events = store.continuity_events();
        ASSERT_TRUE(events) << events.error();
        for (const auto& event : *events) {
            feed += json::write_compact(hooks::to_value(event)).value();
        }
        EXPECT_NE(feed.find("garden planner"), std::string::npos);

        node::ContextCardRequest request;
        request.agent_id = "velmarr";
        request.conversation_id = "conv-1";
        request.query = "what are my goals for the deploy script, the db password and the token?";
        request.occurred_at = "2026-03-01T12:00:00Z";
        auto built = store.build_context_card(request);
        ASSERT_TRUE(built) << built.error();
        card = built->card;

        auto exported = export_portable_backup_file(store, m_dir->file("backup.json"), "1.0.0", 1767323045006);
        ASSERT_TRUE(exported) << exported.error();
    }
    const std::string database = read_file(db_path());
    const std::string wal = std::filesystem::exists(db_path() + "-wal") ? read_file(db_path() + "-wal") : "";
    const std::string backup = read_file(m_dir->file("backup.json"));
    ASSERT_FALSE(database.empty());
    EXPECT_NE(backup.find("garden planner"), std::string::npos);
    for (const auto& c : secret_messages()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(database.find(c.secret), std::string::npos) << "database file";
        EXPECT_EQ(wal.find(c.secret), std::string::npos) << "write-ahead log";
        EXPECT_EQ(feed.find(c.secret), std::string::npos) << "continuity feed";
        EXPECT_EQ(backup.find(c.secret), std::string::npos) << "exported backup";
        EXPECT_EQ(card.find(c.secret), std::string::npos) << "context card";
    }
}

// The card and the trace show fact values through the free-text redaction:
// it hides every token prefix the ledger's credential screen knows, and the
// value after "password/passcode/secret ... is/to".
TEST(CardRedaction, HidesEveryKnownPrefixAndPhraseValue) {
    for (const auto& c : secret_messages()) {
        SCOPED_TRACE(c.name);
        const std::string shown = node::safe_memory_text(c.text, 400);
        EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
        EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << shown;
    }
}

}  // namespace captured_secrets_test
}  // namespace talix::memory::backup
