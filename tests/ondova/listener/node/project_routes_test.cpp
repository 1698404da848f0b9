// The projects routes through the real listener with a temporary home:
// creation from the template and the answer for a name already registered,
// folders found unregistered counted once, and the body refusals.
#include "node_fixture.h"

#include <chrono>
#include <thread>

#include "background/companion.h"
#include "dispatcher/test_support.h"
#include "ondova/listener/node/project_routes.h"

namespace talix::ondova::listener::node {
namespace project_routes_test {

namespace fs = std::filesystem;
using testing::AgentReply;

class ProjectRoutes : public testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_home = fs::canonical(m_root.parent_path()) / "home";
        fs::create_directories(m_home);
        m_env.set("HOME", m_home.string());
        m_key = mint("codex", {"brain:read", "brain:propose"});
    }
    AgentReply create(const std::string& body) { return raw("POST", "/v1/projects", "Bearer " + m_key.secret, body); }

    fs::path m_home;
    testing::MintedKey m_key;
};

TEST_F(ProjectRoutes, CreateOnceThenAnswerWithTheRegisteredProject) {
    const AgentReply made = agent("POST", "/v1/projects", m_key.secret, R"({"name":"Alpha","goal":null})");
    ASSERT_EQ(made.status, 200) << made.body.dump();
    EXPECT_EQ(made.body["created"], true);
    EXPECT_EQ(made.body["agentId"], "codex");
    EXPECT_EQ(made.body["project"]["folder"], "alpha");
    EXPECT_TRUE(fs::is_directory(m_home / "TALIX OS" / "Projects" / "alpha"));
    for (const std::string body : {R"({"name":"Alpha"})", R"(["ALPHA","another goal"])"}) {
        SCOPED_TRACE(body);
        const AgentReply again = create(body);
        ASSERT_EQ(again.status, 200) << again.body.dump();
        EXPECT_EQ(again.body["created"], false);
        EXPECT_EQ(again.body["project"], made.body["project"]);
    }
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = 'projects.create' AND "
                              "result = 'existing' AND detail_code = 'project_already_registered'"),
              2);

    // A folder made by hand is registered by the next listing, once.
    fs::create_directories(m_home / "TALIX OS" / "Projects" / "handmade");
    const AgentReply first = agent("GET", "/v1/projects", m_key.secret);
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body["projectCount"], 2);
    EXPECT_EQ(first.body["discoveredCount"], 1);
    EXPECT_EQ(first.body["projects"].size(), 2u);
    EXPECT_EQ(raw("GET", "/v1/projects", "Bearer " + m_key.secret).body["discoveredCount"], 0);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE detail_code = "
                              "'projects_listed_2_discovered_1'"),
              1);
}

// Regression: a project an agent made did not reach the open window until
// a reload. The window is told once the route has committed, with why.
TEST_F(ProjectRoutes, AMadeOrDiscoveredProjectTellsTheWindowTheWorkspaceChanged) {
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    background::register_background_app(app);
    const auto told = [&](std::string_view reason) {
        // The event follows a short quiet time after the last change.
        for (int i = 0; i < 200; ++i) {
            for (const auto& event : app->events())
                if (event.name == "workspace://changed" && event.payload.value("reason", "") == reason) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_EQ(create(R"({"name":"Alpha"})").status, 200);
    EXPECT_TRUE(told("project-created"));
    fs::create_directories(m_home / "TALIX OS" / "Projects" / "handmade");
    ASSERT_EQ(agent("GET", "/v1/projects", m_key.secret).status, 200);
    EXPECT_TRUE(told("projects-discovered"));
}

TEST_F(ProjectRoutes, BadBodiesNamesAndGoalsAreRefused) {
    const std::string shape = R"(invalid_project_request: body must be {"name": string, "goal": string})";
    const std::string padded_name = R"({"name":"Padded"})";
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"16 KiB + 1", padded_name + std::string(16385 - padded_name.size(), ' '), 422,
         "invalid_project_request: request body exceeds 16 KiB"},
        {"empty body", "", 422, shape},
        {"extra member", R"({"name":"a","owner":"b"})", 422, shape},
        {"name a number", R"({"name":5})", 422, shape},
        {"three elements", R"(["a","b","c"])", 422, shape},
        {"name of 0", R"({"name":"   "})", 422, std::string(workspace::INVALID_PROJECT_NAME)},
        {"name of 201", json::Value{{"name", std::string(201, 'n')}}.dump(), 422,
         std::string(workspace::INVALID_PROJECT_NAME)},
        {"name with a tab", R"({"name":"a\tb"})", 422, std::string(workspace::INVALID_PROJECT_NAME)},
        {"goal of 1001", json::Value{{"name", "g"}, {"goal", std::string(1001, 'g')}}.dump(), 422,
         std::string(workspace::INVALID_PROJECT_GOAL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentReply reply = create(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        EXPECT_EQ(reply.body["error"], c.error);
    }
    EXPECT_FALSE(fs::exists(m_home / "TALIX OS" / "Projects" / "padded"));
    // At the limits: 16384 bytes are parsed, a name of 200 is taken.
    EXPECT_EQ(create(padded_name + std::string(16384 - padded_name.size(), ' ')).status, 200);
    EXPECT_EQ(create(json::Value{{"name", std::string(200, 'n')}}.dump()).status, 200);
    EXPECT_EQ(raw("DELETE", "/v1/projects", "Bearer " + m_key.secret).body["error"],
              "method_not_allowed: projects are listed with GET and created with POST");
}

}  // namespace project_routes_test
}  // namespace talix::ondova::listener::node
