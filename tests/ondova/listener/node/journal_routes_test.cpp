// The journal route through the real listener with real memory and a
// temporary home holding real project folders: the block appended byte for
// byte, an identical replay written once to memory and once to the file, a
// sensitive entry held sealed with the placeholder in the file, the body
// and entry refusals, journal files that are links or directories, and the
// window told of a project folder an agent made by hand.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "background/companion.h"
#include "common/ids.h"
#include "dispatcher/test_support.h"
#include "node_fixture.h"
#include "ondova/listener/node/journal_routes.h"
#include "ondova/listener/node/node_bodies.h"
#include "workspace/project_registry.h"
#include "support/file_text.h"

namespace talix::ondova::listener::node {
namespace journal_routes_test {

namespace fs = std::filesystem;
using testing::AgentReply;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class JournalRoutes : public testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_home = fs::canonical(m_root.parent_path()) / "home";
        fs::create_directories(m_home);
        m_env.set("HOME", m_home.string());
        m_project = create("Harbor Service");
        m_key = mint("codex", {"brain:propose"});
    }

    workspace::WorkspaceProject create(const std::string& name) {
        auto connection = db();
        auto made = workspace::create_project(connection, m_home, "account.42", m_identity.device_id, name, std::nullopt);
        EXPECT_TRUE(made) << made.error();
        return made ? made->project : workspace::WorkspaceProject{};
    }

    fs::path journal(const std::string& folder) const {
        return m_home / "TALIX OS" / "Projects" / folder / "JOURNAL.md";
    }

    AgentReply post(const std::string& body) { return raw("POST", "/v1/journal", "Bearer " + m_key.secret, body); }

    std::int64_t records() { return ledger_count("SELECT COUNT(*) FROM memory_records"); }

    fs::path m_home;
    workspace::WorkspaceProject m_project;
    testing::MintedKey m_key;
};

TEST_F(JournalRoutes, AnEntryBecomesOneRecordAndOneBlockAndAReplayNeither) {
    ASSERT_TRUE(m_project.folder);
    const fs::path file = journal(*m_project.folder);
    // The template's journal goes, so the first entry starts the file.
    fs::remove(file);
    const AgentReply first = agent("POST", "/v1/journal", m_key.secret,
                                   R"({"project":"harbor service","entry":"Shipped the pier.\r\n# Not a heading <!-- x"})");
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body["accepted"], true);
    EXPECT_EQ(first.body["sensitive"], false);
    EXPECT_TRUE(first.body["sensitiveReason"].is_null());
    EXPECT_EQ(first.body["agentId"], "codex");
    EXPECT_EQ(first.body["project"]["id"], m_project.id);
    EXPECT_EQ(first.body["journalFile"], "Projects/" + *m_project.folder + "/JOURNAL.md");
    const std::string id = first.body["memoryId"].get<std::string>();
    const std::string date = now_rfc3339().substr(0, 10);
    const std::string block = "<!-- talix:" + id + " -->\n## " + date + ", codex key\n\nShipped the pier.\n\\# Not a heading <\\!-- x\n";
    EXPECT_EQ(read_text(file), "# Journal\n\n" + block);

    // The identical request within the same second is a replay: one record,
    // one block. A request that crossed a second boundary is a new entry,
    // so the pair is sent again until both land in one second.
    bool replayed = false;
    for (int attempt = 0; attempt < 5 && !replayed; ++attempt) {
        const std::string before = read_text(file);
        const std::int64_t count = records();
        const std::string body = R"({"project":")" + m_project.id + R"(","entry":"replay )" + std::to_string(attempt) + R"("})";
        const AgentReply a = post(body);
        const AgentReply b = post(body);
        ASSERT_EQ(a.status, 200) << a.body.dump();
        ASSERT_EQ(b.status, 200) << b.body.dump();
        if (a.body["memoryId"] != b.body["memoryId"]) continue;
        replayed = true;
        EXPECT_EQ(records(), count + 1);
        const std::string after = read_text(file);
        EXPECT_EQ(after.substr(0, before.size()), before);
        const std::string marker = "<!-- talix:" + a.body["memoryId"].get<std::string>() + " -->";
        EXPECT_EQ(after.find(marker), after.rfind(marker));
        EXPECT_EQ(after.substr(before.size(), 1 + marker.size()), "\n" + marker);
    }
    EXPECT_TRUE(replayed);
    EXPECT_GE(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = 'session.journal' AND "
                              "detail_code = 'session_journal_already_accepted'"),
              1);
}

TEST_F(JournalRoutes, ASensitiveEntryKeepsItsTextSealedAndThePlaceholderInTheFile) {
    const std::string secret_text = "vault-combination-55291";
    const AgentReply reply =
        post(R"(["Harbor Service","the combination is )" + secret_text + R"(",true])");
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    EXPECT_EQ(reply.body["sensitive"], true);
    EXPECT_EQ(reply.body["sensitiveReason"], "marked sensitive by the agent");
    const std::string text = read_text(journal(*m_project.folder));
    EXPECT_NE(text.find("\n\n[held on the desktop as sensitive: marked sensitive by the agent]\n"), std::string::npos);
    EXPECT_EQ(text.find(secret_text), std::string::npos);
    EXPECT_FALSE(memory_files_contain(secret_text)) << "the text is stored only sealed";
    EXPECT_EQ(ledger_count("SELECT COUNT(*) FROM memory_records WHERE memory_id = '" +
                           reply.body["memoryId"].get<std::string>() + "' AND field_classification = 'sensitive'"),
              1);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE detail_code = "
                              "'session_journal_held_sensitive_agent_written'"),
              1);
}

// Regression: a folder an agent copied from the template by hand and then
// journalled into was registered by this route, but the open window was
// never told and showed it only after a reload. The registration commits on
// its own, so the window is told also when the entry is refused.
TEST_F(JournalRoutes, AFolderMadeByHandAndJournalledIntoTellsTheWindow) {
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    background::register_background_app(app);
    const auto told = [&] {
        std::size_t n = 0;
        for (const auto& event : app->events())
            if (event.name == "workspace://changed" && event.payload.value("reason", "") == "projects-discovered") ++n;
        return n;
    };
    const auto wait_told = [&](std::size_t count) {
        // The event follows a short quiet time after the last change.
        for (int i = 0; i < 200 && told() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return told();
    };
    const fs::path projects = m_home / "TALIX OS" / "Projects";
    ASSERT_TRUE(fs::is_directory(projects / "_template"));
    struct Case {
        std::string folder;
        std::string project;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"handmade", "handmade", 200, ""},
        {"second-handmade", "no such project", 404, std::string(JOURNAL_NO_PROJECT)},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::copy(projects / "_template", projects / c.folder, fs::copy_options::recursive);
        const AgentReply reply = post(json::Value{{"project", c.project}, {"entry", "Worked on " + c.folder}}.dump());
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        if (c.error.empty()) EXPECT_EQ(reply.body["project"]["folder"], c.folder);
        else EXPECT_EQ(reply.body["error"], c.error);
        EXPECT_EQ(wait_told(++expected), expected);
    }
}

TEST_F(JournalRoutes, BadBodiesEntriesAndProjectsAreRefusedBeforeAnyWrite) {
    const std::string shape = R"(invalid_journal_request: body must be {"project": string, "entry": string})";
    const std::string entry_rule = "invalid_journal_request: " + std::string(memory::node::JOURNAL_ENTRY_ERROR);
    const std::string project_rule = "invalid_journal_request: project must be a project id, folder or name";
    const auto body = [](const std::string& project, const std::string& entry) {
        return json::Value{{"project", project}, {"entry", entry}}.dump();
    };
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"over 64 KiB", std::string(65537, ' '), 422, "invalid_journal_request: request body exceeds 64 KiB"},
        {"unknown member", R"({"project":"p","entry":"x","extra":1})", 422, shape},
        {"repeated member", R"({"project":"p","project":"q","entry":"x"})", 422, shape},
        {"sensitive as text", R"({"project":"p","entry":"x","sensitive":"true"})", 422, shape},
        {"missing entry", R"({"project":"p"})", 422, shape},
        {"not json", "{", 422, shape},
        {"8001 characters", body("Harbor Service", std::string(8001, 'a')), 422, entry_rule},
        {"16001 bytes", body("Harbor Service", std::string(5333, 'a') + [] {
             std::string s;
             for (int i = 0; i < 3556; ++i) s += "\u00e9";
             return s;
         }()), 422, entry_rule},
        {"lone CR", body("Harbor Service", "one\rtwo"), 422, entry_rule},
        {"NEL", body("Harbor Service", "one\u0085two"), 422, entry_rule},
        {"blank", body("Harbor Service", " \n\t "), 422, entry_rule},
        {"project of 201", body(std::string(201, 'p'), "x"), 422, project_rule},
        {"project with control", body("Harbor\tService", "x"), 422, project_rule},
        {"blank project", body("  ", "x"), 422, project_rule},
        {"no such project", body("Lighthouse", "x"), 404, std::string(JOURNAL_NO_PROJECT)},
        {"project of 200 unmatched", body(std::string(200, 'p'), "x"), 404, std::string(JOURNAL_NO_PROJECT)},
    };
    const std::int64_t before = records();
    const std::string template_text = read_text(journal(*m_project.folder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        EXPECT_EQ(reply.body["error"], c.error);
    }
    EXPECT_EQ(records(), before);
    EXPECT_EQ(read_text(journal(*m_project.folder)), template_text);

    // At the limits the entry is taken: 8000 characters, 16000 bytes.
    std::string wide;
    for (int i = 0; i < 8000; ++i) wide += "\u00e9";
    EXPECT_EQ(post(body("Harbor Service", std::string(8000, 'a'))).status, 200);
    EXPECT_EQ(post(body("Harbor Service", wide)).status, 200);
    EXPECT_EQ(raw("GET", "/v1/journal", "Bearer " + m_key.secret).body["error"],
              "method_not_allowed: a session journal entry requires POST");
}

TEST_F(JournalRoutes, AJournalThatIsNotOnePlainFileIsNeverWritten) {
    // A directory or a link at the journal's name is found before anything
    // is written; a hard-linked file only at the append, after the memory
    // write, which the reply tells the agent not to repeat.
    const auto other = create("Other Project");
    const auto third = create("Third Project");
    ASSERT_TRUE(other.folder && third.folder);
    for (const auto& p : {m_project, other, third}) fs::remove(journal(*p.folder));
    fs::create_directories(journal(*m_project.folder));
    const fs::path target = m_home / "elsewhere.md";
    { std::ofstream(target) << "keep\n"; }
    fs::create_symlink(target, journal(*other.folder));
    { std::ofstream(journal(*third.folder)) << "# Journal\n"; }
    ASSERT_EQ(::link(journal(*third.folder).c_str(), (m_home / "second-name.md").c_str()), 0);

    struct Case {
        std::string project;
        std::string error;
        std::int64_t new_records;
    };
    const std::vector<Case> cases = {
        {m_project.id, std::string(WORKSPACE_REPAIR), 0},
        {other.id, std::string(WORKSPACE_REPAIR), 0},
        {third.id, std::string(JOURNAL_FILE_UNWRITTEN), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        const std::int64_t before = records();
        const AgentReply reply = post(json::Value{{"project", c.project}, {"entry", "a session"}}.dump());
        EXPECT_EQ(reply.status, 503) << reply.body.dump();
        EXPECT_EQ(reply.body["error"], c.error);
        EXPECT_EQ(records(), before + c.new_records);
    }
    EXPECT_EQ(read_text(target), "keep\n");
    EXPECT_EQ(read_text(journal(*third.folder)), "# Journal\n");
}

}  // namespace journal_routes_test
}  // namespace talix::ondova::listener::node
