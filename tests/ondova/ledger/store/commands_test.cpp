// The stream reset command through the real dispatcher on a real workspace
// (its whole initialisation, the private keyring): JSON in, the receipt or
// the sentence out, in the continuity ledger's lane.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ondova/commands/command_table.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/database.h"

namespace talix::ondova::communications {
namespace commands_test {

class ResetCommand : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto root = test::TempDir::create("talix-ledger-commands");
        ASSERT_TRUE(root) << root.error();
        m_root.emplace(std::move(*root));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root->path().string());
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    // The answer's JSON text, or the sentence of a refusal prefixed "error: ".
    std::string call(const std::string& input) {
        json::Value args = json::Value::object();
        args["input"] = json::parse_strict(input).value();
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main,
                                                                "reset_ondova_continuity_stream_baseline", args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        if (answers[0].status != dispatcher::ReplyStatus::resolved) {
            return "error: " + answers[0].value.get<std::string>();
        }
        return answers[0].value.dump();
    }
    void sign_in() {
        auto db = workspace::open_database(m_root->path());
        ASSERT_TRUE(db) << db.error();
        auto signed_in = test::sign_in_workspace_account(*db, 42);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    std::optional<test::TempDir> m_root;
    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(ResetCommand, TypedResetGivesAReceiptAndAnythingElseTheSentence) {
    ASSERT_EQ(call(R"({"streamId":"stream.phone","confirm":"RESET"})"),
              "error: account_authority_denied: sign in with a confirmed Corvantis account before continuity "
              "operations");
    sign_in();
    EXPECT_EQ(call(R"({"streamId":"stream.phone","confirm":"reset"})"),
              "error: Type RESET exactly to repair this Ondova sync stream.");
    EXPECT_EQ(call(R"(["stream.phone"," RESET"])"), "error: Type RESET exactly to repair this Ondova sync stream.");
    EXPECT_TRUE(call(R"({"streamId":"stream.phone"})").starts_with("error: invalid args `input`")) << call(R"({"streamId":"stream.phone"})");

    const std::string receipt = call(R"(["stream.phone","RESET"])");
    ASSERT_TRUE(receipt.starts_with(R"({"accountRef":"account.42","receiptId":"receipt.continuity.reset.)")) << receipt;
    const auto value = json::parse_strict(receipt).value();
    EXPECT_EQ(value["priorMaxSequence"], 0);
    EXPECT_EQ(value["archivedCount"], 0);
    EXPECT_EQ(value["status"], "completed");
    EXPECT_NE(receipt.find(R"("streamId":"stream.phone","status":"completed","priorMaxSequence":0,"archivedCount":0,)"
                           R"("abandonedGapCount":0,"resetAt":")"),
              std::string::npos);
}

}  // namespace commands_test
}  // namespace talix::ondova::communications
