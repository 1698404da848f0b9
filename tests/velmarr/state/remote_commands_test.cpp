// Remote threads and project discovery against a real loopback sshd whose
// sessions get a home folder of the test's own: the folder probe on a name
// holding a quote and "$", and the fixed `find` line over a generated home
// (nested repositories, pruned folders, depth 6 and 7) run by the remote
// shell with the real find, sed, sort and head. A second alias points at a
// port nobody listens on.
#include <sys/stat.h>

#include "base/files.h"
#include "command_fixture.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "velmarr/state/commands/discovery.h"
#include "support/file_text.h"

namespace talix::velmarr::test {
namespace remote_commands_test {

namespace fs = std::filesystem;

const std::string HOST(talix::test::SshServer::HOST_ALIAS);
const std::string DEAD_HOST = "talix-dead-host";

class RemoteCommands : public VelmarrCommands {
protected:
    static void SetUpTestSuite() {
        auto dir = talix::test::TempDir::create("velmarr-remote");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        s_dir = new talix::test::TempDir(std::move(*dir));
        const fs::path home = s_dir->path() / "home";
        fs::create_directories(home);
        auto server = talix::test::SshServer::start_with_home(home);
        ASSERT_TRUE(server.has_value()) << server.error();
        s_server = std::move(*server).release();

        auto dead_port = talix::test::free_loopback_port();
        ASSERT_TRUE(dead_port.has_value()) << dead_port.error();
        auto config = files::read_file(s_server->ssh_config());
        ASSERT_TRUE(config.has_value()) << config.error();
        const fs::path own_config = s_dir->path() / "ssh_config";
        std::ofstream(own_config) << *config << "Host " << DEAD_HOST << "\n  HostName 127.0.0.1\n  Port "
                                  << *dead_port << "\n";
        fs::create_directories(s_dir->path() / "bin");
        const fs::path wrapper = s_dir->path() / "bin/ssh";
        std::ifstream fixture_wrapper(s_server->ssh_wrapper());
        std::string text = ::talix::test::stream_text(fixture_wrapper);
        const std::string old_config = s_server->ssh_config().string();
        text.replace(text.find(old_config), old_config.size(), own_config.string());
        std::ofstream(wrapper) << text;
        ::chmod(wrapper.c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_dir;
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_env.set("PATH", (s_dir->path() / "bin").string() + ":" + s_server->path_with_wrapper());
        VelmarrCommands::SetUp();
    }
    static fs::path home() { return s_dir->path() / "home"; }
    static void repo(const std::string& relative, const char* marker = ".git") {
        fs::create_directories(home() / relative / marker);
    }

    static talix::test::SshServer* s_server;
    static talix::test::TempDir* s_dir;
};

talix::test::SshServer* RemoteCommands::s_server = nullptr;
talix::test::TempDir* RemoteCommands::s_dir = nullptr;

TEST_F(RemoteCommands, ARemoteThreadOnAFolderWithAQuoteAndADollar) {
    activate(7);
    const fs::path folder = home() / "it's $HOME";
    fs::create_directories(folder);
    const fs::path local = project("mirror");
    const auto created = ok_json("velmarr_create_session",
                                 R"({"projectPath":)" + json::Value("  " + folder.string() + " ").dump() +
                                     R"(,"sourceHost":"ssh )" + HOST + R"(","localPath":)" +
                                     json::Value(local.string()).dump() + "}");
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["projectPath"], folder.string());
    EXPECT_EQ(created["sourceHost"], HOST);
    EXPECT_EQ(created["localPath"], local.string());
    EXPECT_EQ(created["title"], "it's $HOME");

    const struct {
        std::string arguments;
        std::string error;
    } refusals[] = {
        {R"({"projectPath":"/no/such/folder","sourceHost":")" + HOST + R"("})",
         "That source folder was not found on " + HOST + ": /no/such/folder"},
        {R"({"projectPath":"/srv","sourceHost":")" + DEAD_HOST + R"("})",
         "TALIX OS could not open that folder on " + DEAD_HOST + ": ssh: connect to host 127.0.0.1 port"},
        {R"({"projectPath":)" + json::Value(folder.string()).dump() + R"(,"sourceHost":")" + HOST +
             R"(","localPath":"/no/such/local"})",
         "Velmarr project path does not exist: /no/such/local"},
    };
    const auto before = state_file_text();
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments);
        const Answer answer = call("velmarr_create_session", c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.text.starts_with(c.error)) << answer.text;
        EXPECT_EQ(state_file_text(), before);
    }
}

TEST_F(RemoteCommands, DiscoveryListsRepositoriesTheFindLineReaches) {
    repo("work/app");
    repo("work/app/libs/sub");
    repo("work/hg-project", ".hg");
    repo("node_modules/pkg");
    repo("code/target/built");
    repo(".config/tool");
    repo("a/b/c/d/e");      // .git at depth 6: found
    repo("a/b/c/d/e/f");    // .git at depth 7: not found
    fs::create_directories(home() / "linked");
    std::ofstream(home() / "linked/.git") << "gitdir: elsewhere\n";  // a file marks nothing

    const auto found = ok_json("velmarr_discover_projects", R"({"sourceHost":" ssh )" + HOST + R"("})");
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["host"], HOST);
    std::vector<std::string> paths;
    for (const auto& p : found["projects"]) paths.push_back(p["path"].get<std::string>());
    const std::string h = home().string();
    EXPECT_EQ(paths, (std::vector<std::string>{h + "/.config/tool", h + "/a/b/c/d/e", h + "/work/app",
                                               h + "/work/app/libs/sub", h + "/work/hg-project"}));
    EXPECT_EQ(found["projects"][2].dump(), R"({"name":"app","path":")" + h + R"(/work/app"})");

    // More than 80 gives the first 80 in byte order.
    for (int i = 0; i < 85; ++i) repo("many/p" + std::to_string(100 + i));
    const auto many = ok_json("velmarr_discover_projects", R"({"sourceHost":")" + HOST + R"("})");
    EXPECT_EQ(many["projects"].size(), 80u);
    fs::remove_all(home() / "many");

    const Answer dead = call("velmarr_discover_projects", R"({"sourceHost":")" + DEAD_HOST + R"("})");
    EXPECT_FALSE(dead.ok);
    EXPECT_TRUE(dead.text.starts_with("TALIX OS could not")) << dead.text;
    EXPECT_EQ(call("velmarr_discover_projects", R"({"sourceHost":"-oProxyCommand=x"})").text,
              "The computer address cannot begin with an SSH option.");
}

TEST(ProjectCandidates, LinesAreTrimmedBlankOnesSkippedAndCutAt80) {
    EXPECT_EQ(commands::project_candidates("  /home/u/a \r\n\n   \n/\n/home/u/b/"),
              (std::vector<commands::CodingProjectCandidate>{
                  {"a", "/home/u/a"}, {"Project", "/"}, {"b", "/home/u/b/"}}));
    std::string output;
    for (int i = 0; i < 90; ++i) output += "\n \n/p" + std::to_string(i);
    const auto cut = commands::project_candidates(output);
    ASSERT_EQ(cut.size(), 80u);
    EXPECT_EQ(cut.back().path, "/p79");
    EXPECT_TRUE(commands::project_candidates("").empty());
}

}  // namespace remote_commands_test
}  // namespace talix::velmarr::test
