// The reflex settings commands through the real dispatcher: a private
// keyring, a workspace in a temporary folder and a loopback HTTPS stand-in of
// the Pel service for the settings test.
#include "reflex/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "reflex/client.h"
#include "reflex/reflex.h"
#include "support/http_server.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::reflex {
namespace commands_test {

using test::HttpExchange;
using test::TempDir;

struct Answer {
    bool ok = false;
    json::Ordered value;
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class ReflexCommands : public talix::test::KeyringSuite {
protected:

    void SetUp() override {
        require_keyring();
        m_dir.emplace(TempDir::create("reflex-commands").value());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        auto server = test::HttpServer::start_https([this](HttpExchange& ex) {
            ++m_requests;
            ex.respond({200, {}, R"({"answers":{"stakes":{"noul":0.9}},"model":"pel-7","usage":{"input_tokens":10,"output_tokens":2}})"});
        });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_env.set(PEL_URL_VARIABLE, m_server->url(""));
        m_env.set(PEL_CA_FILE_VARIABLE, m_server->ca_file().string());
        ASSERT_TRUE(reflex_clear_key().has_value());
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        (void)reflex_clear_key();
    }

    Answer call(const std::string& command, const std::string& arguments = "{}") {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command,
                                                                json::Value::parse(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }

    std::filesystem::path config_file() const { return config_path(m_dir->path()); }


    std::optional<TempDir> m_dir;
    test::ScopedEnv m_env;
    std::unique_ptr<test::HttpServer> m_server;
    std::atomic<int> m_requests{0};
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

// The reads run on the pool; the writes and the calls, which append to the
// call log, keep their order in the reflex lane.
TEST(ReflexCommandTable, ReadsRunOnThePoolTheRestInTheReflexLane) {
    const auto table = command_table();
    std::vector<std::string> names;
    for (const auto& spec : table) {
        SCOPED_TRACE(spec.name);
        names.push_back(spec.name);
        const bool read = spec.name == "reflex_config" || spec.name == "reflex_diag" || spec.name == "reflex_log";
        EXPECT_EQ(spec.execution, read ? dispatcher::ExecutionKind::blocking_pool : dispatcher::ExecutionKind::lane);
        EXPECT_EQ(spec.lane, read ? "" : dispatcher::lanes::REFLEX);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"reflex_config", "reflex_diag", "reflex_log", "reflex_set_key",
                                               "reflex_clear_key", "reflex_save_config", "reflex_test",
                                               "reflex_judge", "reflex_stakes", "reflex_prepass", "reflex_route",
                                               "reflex_vault_has_it"}));
}

TEST_F(ReflexCommands, BadInputIsRefusedAndNothingIsWritten) {
    ASSERT_TRUE(call("reflex_set_key", R"({"apiKey":"pel-kept-1234"})").ok);
    ASSERT_TRUE(call("reflex_save_config", R"({"enabled":true,"model":"pel-latest","filmingMode":false})").ok);
    const auto config_before = read_all(config_file());
    struct Case {
        const char* command;
        const char* arguments;
        const char* sentence;
    };
    const Case cases[] = {
        {"reflex_set_key", R"({"apiKey":" \t "})", "Enter a Pel API key."},
        {"reflex_set_key", R"({})",
         "invalid args `apiKey` for command `reflex_set_key`: command reflex_set_key missing required key apiKey"},
        {"reflex_set_key", R"({"apiKey":42})",
         "invalid args `apiKey` for command `reflex_set_key`: invalid type: an integer, expected a string"},
        {"reflex_save_config", R"({"enabled":true,"model":"","filmingMode":false})", "Enter a valid Pel model ID."},
        {"reflex_save_config", R"({"enabled":true,"model":"pel latest","filmingMode":false})",
         "Enter a valid Pel model ID."},
        {"reflex_save_config", R"({"enabled":true,"model":"pel/latest","filmingMode":false})",
         "Enter a valid Pel model ID."},
        {"reflex_save_config", R"({"enabled":true,"model":"pél","filmingMode":false})",
         "Enter a valid Pel model ID."},
        {"reflex_save_config", R"({"enabled":"yes","model":"pel-latest","filmingMode":false})",
         "invalid args `enabled` for command `reflex_save_config`: invalid type: a string, expected a boolean"},
        {"reflex_save_config", R"({"enabled":true,"model":"pel-latest"})",
         "invalid args `filmingMode` for command `reflex_save_config`: command reflex_save_config missing required "
         "key filmingMode"},
        {"reflex_log", R"({"n":-1})",
         "invalid args `n` for command `reflex_log`: invalid value: integer out of range, expected an integer from 0 "
         "to 18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
        const auto answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
    }
    const auto diag = call("reflex_diag");
    ASSERT_TRUE(diag.ok) << diag.error();
    EXPECT_EQ(diag.value["keySuffix"], "1234");
    EXPECT_EQ(read_all(config_file()), config_before);
    EXPECT_EQ(m_requests.load(), 0);
}

// The gates through the dispatcher: arguments read as declared (absent and
// null alike for the optional ones, null accepted where the key is
// required), the decision answered in its member order, and a refused
// argument asking nothing of the classifier.
TEST_F(ReflexCommands, GatesAnswerTheirDecisionsAndRefuseOnlyBadArguments) {
    ASSERT_TRUE(call("reflex_set_key", R"({"apiKey":"pel-gate-1234"})").ok);
    ASSERT_TRUE(call("reflex_save_config", R"({"enabled":true,"model":"pel-latest","filmingMode":false})").ok);
    struct Case {
        const char* command;
        const char* arguments;
        const char* verdict;
        int requests;  // asks of the classifier the case makes
    };
    const Case decided[] = {
        {"reflex_judge", R"({"question":"q","answer":"sent it","receipts":["receipt.1"]})", "pass_receipted", 0},
        {"reflex_stakes", R"({"action":"book the table"})", "shadow_confirm", 1},
        {"reflex_stakes", R"({"action":"book the table","oldConfirm":null})", "shadow_confirm", 1},
        {"reflex_stakes", R"({"action":"book the table","oldConfirm":false})", "shadow_confirm", 1},
        {"reflex_route", R"({"task":"t","lanes":{"a":"fast"}})", "skip_no_usage", 0},
        {"reflex_route", R"({"task":"t","lanes":{"a":"fast"},"usage":null})", "skip_no_usage", 0},
        {"reflex_route", R"({"task":"t","lanes":null,"usage":{}})", "skip_no_lanes", 0},
        {"reflex_vault_has_it", R"({"question":"q","candidates":null})", "old_rule", 0},
        {"reflex_vault_has_it", R"({"question":"q","candidates":[],"oldVerdict":"found"})", "old_rule", 0},
    };
    for (const auto& c : decided) {
        SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
        const int before = m_requests.load();
        const auto answer = call(c.command, c.arguments);
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value["verdict"], c.verdict);
        std::vector<std::string> members;
        for (const auto& [key, value] : answer.value.items()) members.push_back(key);
        EXPECT_EQ(members, (std::vector<std::string>{"verdict", "call", "replacement", "keptNotes"}));
        EXPECT_EQ(answer.value["call"].is_null(), c.requests == 0);
        EXPECT_EQ(m_requests.load() - before, c.requests);
    }

    struct Refusal {
        const char* command;
        const char* arguments;
        const char* sentence;  // null: only its beginning is fixed (the decoder's wording of the element)
    };
    const Refusal refused[] = {
        {"reflex_judge", R"({"question":"q","answer":"a"})",
         "invalid args `receipts` for command `reflex_judge`: command reflex_judge missing required key receipts"},
        {"reflex_judge", R"({"question":"q","answer":"a","receipts":[1]})", nullptr},
        {"reflex_stakes", R"({"action":"x","oldConfirm":"yes"})",
         "invalid args `oldConfirm` for command `reflex_stakes`: invalid type: a string, expected a boolean"},
        {"reflex_prepass", R"({"utterance":"hello"})",
         "invalid args `filmingMode` for command `reflex_prepass`: command reflex_prepass missing required key "
         "filmingMode"},
        {"reflex_route", R"({"task":"t","usage":{}})",
         "invalid args `lanes` for command `reflex_route`: command reflex_route missing required key lanes"},
        {"reflex_vault_has_it", R"({"question":"q"})",
         "invalid args `candidates` for command `reflex_vault_has_it`: command reflex_vault_has_it missing required "
         "key candidates"},
    };
    const int before = m_requests.load();
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
        const auto answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        if (c.sentence)
            EXPECT_EQ(answer.error(), c.sentence);
        else
            EXPECT_TRUE(answer.error().starts_with("invalid args `receipts` for command `reflex_judge`: "))
                << answer.error();
    }
    EXPECT_EQ(m_requests.load(), before);
}

TEST_F(ReflexCommands, KeyAndConfigurationShowInTheDiagnostics) {
    const auto empty = call("reflex_config");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value.dump().substr(0, 82),
              R"({"keyPresent":false,"keySuffix":null,"enabled":false,"model":"pel-latest","filming)");
    EXPECT_EQ(empty.value["gates"]["STAKES_CONFIRM"], 0.5);

    const auto stored = call("reflex_set_key", R"({"apiKey":"  pel-secret-ÄÖÜß  "})");
    ASSERT_TRUE(stored.ok) << stored.error();
    EXPECT_EQ(stored.value["keyPresent"], true);
    EXPECT_EQ(stored.value["keySuffix"], "ÄÖÜß");
    EXPECT_EQ(stored.value["enabled"], false);
    EXPECT_EQ(stored.value.dump().find("pel-secret"), std::string::npos);

    const auto saved = call("reflex_save_config", R"({"enabled":true,"model":"pel-9","filmingMode":true})");
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["enabled"], true);
    EXPECT_EQ(saved.value["model"], "pel-9");
    EXPECT_EQ(saved.value["filmingMode"], true);
    EXPECT_EQ(read_all(config_file()), R"({"enabled":true,"model":"pel-9","filming_mode":true})");
    EXPECT_EQ(std::filesystem::status(config_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(call("reflex_diag").value, saved.value);

    const auto cleared = call("reflex_clear_key");
    ASSERT_TRUE(cleared.ok) << cleared.error();
    EXPECT_EQ(cleared.value["keyPresent"], false);
    EXPECT_TRUE(cleared.value["keySuffix"].is_null());
    EXPECT_EQ(cleared.value["enabled"], false);
    // Clearing twice is still done.
    EXPECT_TRUE(call("reflex_clear_key").ok);
}

TEST_F(ReflexCommands, SettingsTestIsLoggedAndTheLogReadsNewestFirst) {
    // No key: nothing is sent and the answer is null.
    const auto without_key = call("reflex_test");
    ASSERT_TRUE(without_key.ok) << without_key.error();
    EXPECT_TRUE(without_key.value.is_null());
    EXPECT_EQ(m_requests.load(), 0);

    ASSERT_TRUE(call("reflex_set_key", R"({"apiKey":"pel-secret-key-9876"})").ok);
    for (int i = 0; i < 2; ++i) {
        const auto tested = call("reflex_test");
        ASSERT_TRUE(tested.ok) << tested.error();
        EXPECT_EQ(tested.value["purpose"], "settings_test");
        EXPECT_EQ(tested.value["model"], "pel-7");
        EXPECT_EQ(tested.value["inputTokens"], 10);
    }
    EXPECT_EQ(m_requests.load(), 2);
    EXPECT_EQ(read_all(call_log_path(m_dir->path())).find("pel-secret"), std::string::npos);

    struct Case {
        const char* n;
        std::size_t size;
    };
    for (const auto& c : {Case{"0", 0}, Case{"1", 1}, Case{"500", 2}}) {
        SCOPED_TRACE(c.n);
        const auto log = call("reflex_log", std::string(R"({"n":)") + c.n + "}");
        ASSERT_TRUE(log.ok) << log.error();
        ASSERT_EQ(log.value.size(), c.size);
        for (const auto& record : log.value) {
            EXPECT_EQ(record.size(), 15u);
            EXPECT_EQ(record.begin().key(), "at");
        }
    }
    const auto log = call("reflex_log", R"({"n":2})");
    EXPECT_GE(log.value[0]["at"].get<std::string>(), log.value[1]["at"].get<std::string>());
    const auto diag = call("reflex_diag");
    EXPECT_EQ(diag.value["callsToday"], 2);
    EXPECT_EQ(diag.value["tokensToday"], 24);
}

}  // namespace commands_test
}  // namespace talix::reflex
