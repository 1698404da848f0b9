// The sealed-record, wiki, graph, brain file and activity commands through
// the dispatcher over the real keyring and account session: each one's
// refusal while signed out, while another account is signed in and with an
// account reference that is not the bound one (an unchanged ledger every
// time), and the argument checks that stop a command before it runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "accounts/account_session.h"
#include "memory/commands/activity.h"
#include "memory/commands/brain_file_commands.h"
#include "memory/commands/sealed.h"
#include "memory/commands/wiki_commands.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace views_test {

json::Value wiki_save(std::string_view account_ref, std::string_view request_id, std::int64_t expected_revision,
                      std::string_view title = "Supplier notes") {
    return json::Value{{"accountRef", account_ref}, {"requestId", request_id}, {"id", "page.suppliers"},
                       {"expectedRevision", expected_revision}, {"action", "save"}, {"kind", "page"},
                       {"title", title}, {"body", "Blue supplier ships on Mondays."},
                       {"sourceVersionIds", json::Value::array()}};
}

json::Value activity_edit(std::string_view account_ref, std::int64_t revision, std::string_view value) {
    return json::Value{{"accountRef", account_ref}, {"memoryId", "profile_fact:preferred_name"},
                       {"expectedRevision", revision}, {"action", "edit"}, {"value", value}};
}

struct CommandCall {
    std::string name;
    json::Value arguments;
};

// Every new command with arguments it would accept for account 7.
std::vector<CommandCall> every_command() {
    return {
        {"mark_memory_record_sensitive", json::Value{{"memoryId", "profile_fact:preferred_name"}}},
        {"list_sealed_memory_records", json::Value::object()},
        {"read_sensitive_memory_fields", json::Value{{"memoryId", "profile_fact:preferred_name"}}},
        {"unseal_memory_record", json::Value{{"memoryId", "profile_fact:preferred_name"}}},
        {"read_default_wiki", json::Value::object()},
        {"read_wiki_versions", json::Value{{"accountRef", "account.7"}, {"itemId", "page.suppliers"}}},
        {"mutate_default_wiki", json::Value{{"request", wiki_save("account.7", "req.refused", 1)}}},
        {"read_memory_node_graph", json::Value::object()},
        {"read_memory_node_graph_page", json::Value::object()},
        {"read_memory_node_edges_page", json::Value{{"query", nullptr}}},
        {"read_memory_node_clusters", parse_json_text(R"({"query":{"limit":5}})")},
        {"materialize_brain_file",
         json::Value{{"accountRef", "account.7"}, {"memoryId", "profile_fact:preferred_name"}}},
        {"read_memory_activity", json::Value::object()},
        {"mutate_memory_activity", json::Value{{"request", activity_edit("account.7", 1, "Sam")}}},
    };
}

using MemoryViewCommands = MemoryViewsFixture;

TEST_F(MemoryViewCommands, EveryCommandRefusesWithoutTheBoundAccountAndWritesNothing) {
    write_fact("preferred_name", "Samantha");
    ASSERT_TRUE(call("mutate_default_wiki", json::Value{{"request", wiki_save("account.7", "req.first", 0)}}).ok);

    struct Situation {
        std::string name;
        std::function<void()> arrange;
        std::function<std::string()> sentence;
    };
    const std::vector<Situation> situations = {
        {"other account signed in", [&] { sign_in(8); },
         [] {
             auto refused = accounts::validate_memory_account_session_during_transition("account.7");
             return refused ? std::string("<validator accepted>") : refused.error();
         }},
        {"signed out", [&] { sign_out(); }, [] { return std::string(NO_ACTIVE_ACCOUNT); }},
    };
    for (const auto& situation : situations) {
        SCOPED_TRACE(situation.name);
        situation.arrange();
        const std::string expected = situation.sentence();
        ASSERT_TRUE(expected.starts_with("memory authorization denied: ")) << expected;
        const std::string before = footprint(7);
        for (const auto& command : every_command()) {
            SCOPED_TRACE(command.name);
            auto answer = call(command.name, command.arguments);
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), expected);
        }
        EXPECT_EQ(footprint(7), before);
        EXPECT_FALSE(std::filesystem::exists(m_root / "system" / "brain-files"));
        // The status of a brain file path answers whoever is signed in.
        auto status = call("read_brain_file_status",
                           json::Value{{"path", "  " + (m_root / "system" / "brain-files" / "none.md").string() + " "}});
        ASSERT_TRUE(status.ok) << status.error();
        EXPECT_EQ(status.value["exists"], false);
    }
}

TEST_F(MemoryViewCommands, AnAccountReferenceThatIsNotTheBoundOneAsksForARefresh) {
    const json::Value fact = write_fact("preferred_name", "Samantha");
    ASSERT_TRUE(call("mutate_default_wiki", json::Value{{"request", wiki_save("account.7", "req.first", 0)}}).ok);
    struct Case {
        std::string name;
        std::string command;
        json::Value arguments;
        std::string sentence;
    };
    const std::vector<std::string> stale_refs = {"account.8", "account.7 ", " account.7", "ACCOUNT.7", ""};
    for (const std::string& ref : stale_refs) {
        SCOPED_TRACE("accountRef '" + ref + "'");
        const std::vector<Case> rows = {
            {"wiki versions", "read_wiki_versions", json::Value{{"accountRef", ref}, {"itemId", "page.suppliers"}},
             std::string(WIKI_READ_ACCOUNT_CHANGED)},
            {"wiki save", "mutate_default_wiki", json::Value{{"request", wiki_save(ref, "req.stale", 1, "Changed")}},
             std::string(WIKI_SAVE_ACCOUNT_CHANGED)},
            {"brain file", "materialize_brain_file",
             json::Value{{"accountRef", ref}, {"memoryId", "profile_fact:preferred_name"}},
             std::string(BRAIN_FILE_ACCOUNT_CHANGED)},
            {"activity edit", "mutate_memory_activity",
             json::Value{{"request", activity_edit(ref, fact["revision"].get<std::int64_t>(), "Sam")}},
             std::string(ACTIVITY_ACCOUNT_CHANGED)},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string before = footprint(7);
            auto answer = call(row.command, row.arguments);
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), row.sentence);
            EXPECT_EQ(footprint(7), before);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_root / "system" / "brain-files"));
    auto wiki = call("read_default_wiki");
    ASSERT_TRUE(wiki.ok) << wiki.error();
    EXPECT_EQ(wiki.value["items"][0]["title"], "Supplier notes");
}

TEST_F(MemoryViewCommands, MalformedArgumentsStopACommandBeforeItRuns) {
    const json::Value fact = write_fact("preferred_name", "Samantha");
    const std::string before = footprint(7);
    json::Value wiki_extra = wiki_save("account.7", "req.extra", 0);
    wiki_extra["colour"] = "green";
    json::Value wiki_short = wiki_save("account.7", "req.short", 0);
    wiki_short.erase("sourceVersionIds");
    json::Value activity_extra = activity_edit("account.7", 1, "Sam");
    activity_extra["note"] = "x";
    json::Value activity_short = activity_edit("account.7", 1, "Sam");
    activity_short.erase("expectedRevision");
    json::Value activity_action = activity_edit("account.7", 1, "Sam");
    activity_action["action"] = "rename";
    const std::vector<CommandCall> cases = {
        {"mutate_default_wiki", json::Value{{"request", wiki_extra}}},
        {"mutate_default_wiki", json::Value{{"request", wiki_short}}},
        {"mutate_memory_activity", json::Value{{"request", activity_extra}}},
        {"mutate_memory_activity", json::Value{{"request", activity_short}}},
        {"mutate_memory_activity", json::Value{{"request", activity_action}}},
        {"read_memory_node_graph_page", parse_json_text(R"({"query":{"limit":5,"everything":true}})")},
        {"read_memory_node_edges_page", parse_json_text(R"({"query":{"limit":-1}})")},
        {"mark_memory_record_sensitive", json::Value::object()},
        {"materialize_brain_file", json::Value{{"memoryId", "profile_fact:preferred_name"}}},
        {"read_wiki_versions", json::Value{{"accountRef", "account.7"}}},
    };
    // Each is refused with the bridge's argument error before any account
    // check: even signed out, the answer is not the authorization sentence.
    sign_out();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments.dump());
        auto answer = call(c.name, c.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_FALSE(answer.error().starts_with("memory authorization denied")) << answer.error();
        EXPECT_NE(answer.error().find(c.name), std::string::npos) << answer.error();
    }
    EXPECT_EQ(footprint(7), before);
}

}  // namespace views_test
}  // namespace talix::memory::commands::test
