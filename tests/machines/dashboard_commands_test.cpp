// Saving dashboards through the real dispatcher on a real workspace: the
// trimmed record, new and kept ids, the refusals that write nothing, the
// listing order and the snapshot file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machines/commands/machine_commands.h"
#include "support/signed_in_commands.h"
#include "workspace/commands/workspace_commands.h"

namespace talix::machines::commands {
namespace dashboard_commands_test {

using talix::test::CommandAnswer;

class DashboardCommands : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        workspace::commands::register_production_state_services();
        open_workspace("talix-dashboard-commands");
        if (HasFatalFailure()) return;
        start_dispatcher({command_table(), workspace::commands::command_table()});
    }

    CommandAnswer save(const json::Value& input) { return call("save_dashboard", {{"input", input}}); }
};

TEST_F(DashboardCommands, SaveTrimsDefaultsAndKeepsTheId) {
    const CommandAnswer saved = save({{"name", " \tDizido Config\n"},
                                      {"runtime", "Dizido "},
                                      {"hostId", "   "},
                                      {"url", "\n http://127.0.0.1:9119/config \t"},
                                      {"routeMode", " anything at all "},
                                      {"status", "hacked"},
                                      {"updatedAt", "1999-01-01T00:00:00Z"}});
    ASSERT_TRUE(saved.ok) << saved.error();
    ASSERT_EQ(saved.value["dashboards"].size(), 1U);
    const json::Value& d = saved.value["dashboards"][0];
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    const std::string id = d["id"];
    EXPECT_EQ(id.size(), std::string("dashboard-").size() + 32);
    EXPECT_TRUE(id.starts_with("dashboard-"));
    EXPECT_EQ(d["name"], "Dizido Config");
    EXPECT_EQ(d["runtime"], "Dizido");
    EXPECT_TRUE(d["hostId"].is_null());
    EXPECT_EQ(d["url"], "http://127.0.0.1:9119/config");
    EXPECT_EQ(d["routeMode"], "anything at all");
    EXPECT_EQ(d["source"], "manual");
    EXPECT_EQ(d["status"], "saved");
    EXPECT_NE(d["updatedAt"], "1999-01-01T00:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards WHERE host_id IS NULL"), 1);

    // The array form, with the same id: the row is updated, not added.
    const CommandAnswer again =
        save(json::Value::array({id, "Config", "Dizido", "m-1", "http://box:9119/", "direct", " discovery "}));
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards"), 1);
    EXPECT_EQ(again.value["dashboards"][0]["hostId"], "m-1");
    EXPECT_EQ(again.value["dashboards"][0]["source"], "discovery");

    // A given id is kept exactly, spaces and all.
    ASSERT_TRUE(save({{"id", " spaced "}, {"name", ""}, {"runtime", "x"}, {"url", "http://a/"}, {"routeMode", "direct"}})
                    .ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards WHERE id = ' spaced '"), 1);

    // The snapshot file lists what the state lists.
    std::ifstream file(m_root / "registry" / "dashboards.json");
    std::stringstream text;
    text << file.rdbuf();
    auto snapshot = json::parse_strict(text.str());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->size(), 2U);
}

TEST_F(DashboardCommands, RefusalsWriteNothing) {
    struct Case {
        std::string name;
        json::Value input;
        std::string error_part;
    };
    const json::Value full = {{"name", "n"}, {"runtime", "r"}, {"url", "http://a/"}, {"routeMode", "direct"}};
    auto without = [&](const char* key) {
        json::Value v = full;
        v.erase(key);
        return v;
    };
    json::Value blank_url = full;
    blank_url["url"] = " \t\n";
    json::Value wrong_type = full;
    wrong_type["url"] = 7;
    const std::vector<Case> cases = {
        {"blank url", blank_url, "Dashboard URL is required."},
        {"no name", json::Value{{"url", ""}}, "missing field `name`"},
        {"no runtime", without("runtime"), "missing field `runtime`"},
        {"no url", without("url"), "missing field `url`"},
        {"no routeMode", without("routeMode"), "missing field `routeMode`"},
        {"url not text", wrong_type, "url"},
        {"six values", json::Value::array({nullptr, "n", "r", nullptr, "http://a/", "direct"}), "invalid length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandAnswer answer = save(c.input);
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards"), 0);

    // A repeated key is refused by the record reader.
    auto repeated = dispatcher::read_text<DashboardInput>(
        R"({"name":"n","runtime":"r","url":"http://a/","url":"http://b/","routeMode":"direct"})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().find("duplicate field `url`"), std::string::npos) << repeated.error();
}

TEST_F(DashboardCommands, ListedByNameThenAddress) {
    CommandAnswer state;
    for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
             {"B", "http://b/"}, {"A", "http://z/"}, {"A", "http://c/"}, {"", "http://y/"}}) {
        state = save({{"name", name}, {"runtime", "r"}, {"url", url}, {"routeMode", "direct"}});
        ASSERT_TRUE(state.ok) << state.error();
    }
    std::vector<std::string> urls;
    for (const auto& d : state.value["dashboards"]) urls.push_back(d["url"]);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://y/", "http://c/", "http://z/", "http://b/"}));
}

}  // namespace dashboard_commands_test
}  // namespace talix::machines::commands
