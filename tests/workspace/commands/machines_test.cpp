// save_machine through the real dispatcher: classification, matching of an
// existing machine, the sudo password in the real keyring, and the receipt.
#include <regex>

#include "command_fixture.h"
#include "keyring/credential_store.h"
#include "workspace/core_schema.h"
#include "workspace/machines.h"
#include "support/file_text.h"

namespace talix::workspace::commands::testing {
namespace machines_test {

using json::Value;

Value machine_input(Value fields) {
    Value input = {{"name", "Box"}, {"role", "build"}, {"os", "Debian"}, {"tags", Value::array()}};
    for (auto& [key, value] : fields.items()) input[key] = value;
    return {{"input", input}};
}

const Value& machine(const Value& state, const std::string& id) {
    for (const auto& m : state.at("machines"))
        if (m.at("id") == id) return m;
    throw std::runtime_error("no machine " + id);
}

std::optional<std::string> keyring_password(const std::string& locator) {
    auto entry = keyring::linux::Entry::create(MACHINE_SUDO_SERVICE, locator);
    if (!entry) return std::nullopt;
    auto password = entry->get_password();
    if (!password) return std::nullopt;
    return std::string(password->reveal());
}

using SaveMachineTest = WorkspaceCommandsTest;

TEST_F(SaveMachineTest, ClassifiesModeTargetAndStatus) {
    struct Case {
        std::string name;
        Value fields;
        std::string kind;
        Value ssh_host;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"this computer whatever the input says",
         {{"id", "machine-this-computer"}, {"connectionMode", "ssh"}, {"sshHost", "box"}}, "local", nullptr, "local"},
        {"local in any case with blanks", {{"id", "m-local"}, {"connectionMode", "  LoCaL "}, {"sshHost", "box"}},
         "local", nullptr, "local"},
        {"ssh with a target", {{"id", "m-ssh"}, {"connectionMode", "ssh"}, {"sshHost", "  ssh  me@box "}}, "ssh",
         "me@box", "configured"},
        {"other mode is ssh", {{"id", "m-win"}, {"connectionMode", "windows"}, {"sshHost", "ssh ssh box"}}, "ssh",
         "box", "configured"},
        {"no target on windows", {{"id", "m-w"}, {"os", "Microsoft WINDOWS 11"}}, "ssh", nullptr, "local"},
        {"no target elsewhere", {{"id", "m-n"}, {"sshHost", "   "}}, "ssh", nullptr, "needs host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value state = ok("save_machine", machine_input(c.fields));
        const Value& m = machine(state, c.fields.at("id"));
        EXPECT_EQ(m.at("kind"), c.kind);
        EXPECT_EQ(m.at("sshHost"), c.ssh_host);
        EXPECT_EQ(m.at("status"), c.status);
        const std::string proof = state.at("receipts")[0].at("proof");
        EXPECT_NE(proof.find("connection_mode=" + std::string(c.kind == "local" ? "local" : "ssh")), std::string::npos);
    }
}

TEST_F(SaveMachineTest, RefusesABadTargetAndWritesNothing) {
    ok("bootstrap_workspace");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-oProxyCommand=x", "SSH target cannot start with an option. Use a host alias from your SSH config."},
        {"host -p 2222", "SSH target must be a single host or user@host value. Put ports and options in your SSH config."},
        {"ho\x07st", "SSH target contains an invalid control character."},
    };
    for (const auto& [target, sentence] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(refused("save_machine", machine_input({{"sshHost", target}})), sentence);
    }
    EXPECT_EQ(texts("SELECT id FROM machines"), std::vector<std::string>{"machine-this-computer"});
    EXPECT_TRUE(texts("SELECT id FROM receipts").empty());
}

TEST_F(SaveMachineTest, FindsTheMachineItUpdatesByIdTargetOrName) {
    const Value created = ok("save_machine", machine_input({{"name", "Build Box"}, {"sshHost", "me@box"}}));
    std::string id;
    for (const auto& m : created.at("machines"))
        if (m.at("name") == "Build Box") id = m.at("id");
    EXPECT_TRUE(std::regex_match(id, std::regex("machine-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(created.at("receipts")[0].at("result"), "machine saved");

    const Value by_target = ok("save_machine", machine_input({{"name", "Renamed"}, {"sshHost", "ssh me@box"}}));
    EXPECT_EQ(machine(by_target, id).at("name"), "Renamed");
    EXPECT_EQ(by_target.at("receipts")[0].at("result"), "machine updated");

    const Value by_name = ok("save_machine", machine_input({{"name", "  RENAMED "}, {"tags", {" a ", "", "b", "a"}}}));
    EXPECT_EQ(machine(by_name, id).at("tags"), Value::array({"a", "b", "a"}));
    EXPECT_EQ(machine(by_name, id).at("status"), "needs host");

    const Value new_id = ok("save_machine", machine_input({{"id", "machine-mine"}, {"name", ""}}));
    EXPECT_EQ(machine(new_id, "machine-mine").at("name"), "");
    EXPECT_EQ(new_id.at("receipts")[0].at("result"), "machine saved");
    EXPECT_EQ(new_id.at("receipts")[0].at("target"), "");
    EXPECT_EQ(texts("SELECT COUNT(*) FROM machines"), std::vector<std::string>{"3"});
}

TEST_F(SaveMachineTest, KeepsTheSudoPasswordOnlyInTheKeyringExactlyAsTyped) {
    const std::string password = "  pass word ";
    const Value saved = ok("save_machine", machine_input({{"sshHost", "sudo-box"}, {"accessPassword", password}}));
    std::string id;
    for (const auto& m : saved.at("machines"))
        if (m.at("sshHost") == "sudo-box") id = m.at("id");
    const std::string locator = machine_sudo_locator(id);
    EXPECT_EQ(machine(saved, id).at("sudoCredentialId"), locator);
    EXPECT_EQ(machine(saved, id).at("sudoAccess"), true);
    EXPECT_EQ(keyring_password(locator), password);
    EXPECT_EQ(saved.at("receipts")[0].at("proof"),
              "mode=machine configuration\nsudo=false\npassword_used=false\nconnection_mode=ssh\n"
              "credential=stored in TALIX_OS_MACHINE_SUDO\nsecret_displayed=false");

    // Later saves without a password keep the locator; a blank one stores nothing.
    const Value kept = ok("save_machine", machine_input({{"id", id}, {"sshHost", "sudo-box"}, {"accessPassword", "   "}}));
    EXPECT_EQ(machine(kept, id).at("sudoAccess"), true);
    EXPECT_NE(kept.at("receipts")[0].at("proof").get<std::string>().find("credential=existing locator preserved"),
              std::string::npos);
    EXPECT_EQ(keyring_password(locator), password);

    const Value none = ok("save_machine", machine_input({{"id", "machine-plain"}, {"accessPassword", " "}}));
    EXPECT_EQ(machine(none, "machine-plain").at("sudoAccess"), false);
    EXPECT_NE(none.at("receipts")[0].at("proof").get<std::string>().find("credential=not stored"), std::string::npos);

    // The password is nowhere in the workspace.
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        EXPECT_EQ(bytes.find("pass word"), std::string::npos) << entry.path();
    }
}

TEST(LocalMachine, CreatesRefreshesAndLeavesAnUnchangedRecordAlone) {
    auto dir = test::TempDir::create("talix-local-machine");
    ASSERT_TRUE(dir) << dir.error();
    fs::create_directories(dir->path() / "system");
    auto db = open_database(dir->path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(create_core_tables(*db));

    auto created = ensure_local_machine(*db, std::optional<std::string>("  devbox \n"), "Debian GNU/Linux 12");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->name, "devbox");
    EXPECT_EQ(created->role, "this computer");
    EXPECT_EQ(created->tags, std::vector<std::string>{"this machine"});

    auto again = ensure_local_machine(*db, std::optional<std::string>("other"), "Other OS");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *created) << "a matching record is not rewritten";

    ASSERT_TRUE(db->exec("UPDATE machines SET kind = 'ssh', ssh_host = 'x', status = 'online', name = ' ', "
                         "updated_at = '2000-01-01T00:00:00Z', role = 'mine' WHERE id = 'machine-this-computer'"));
    auto refreshed = ensure_local_machine(*db, std::nullopt, "Debian");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->name, "This Computer");
    EXPECT_EQ(refreshed->role, "mine");
    EXPECT_EQ(refreshed->kind, "local");
    EXPECT_EQ(refreshed->ssh_host, std::nullopt);
    EXPECT_EQ(refreshed->status, "local");
    EXPECT_NE(refreshed->updated_at, "2000-01-01T00:00:00Z");
    auto stored = load_machines(*db);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->front(), *refreshed);
}

TEST(MachineHelpers, FindByExactIdAndByAgentHost) {
    const std::vector<Machine> machines = {Machine{.id = ""}, Machine{.id = "machine-a", .name = "A"}};
    EXPECT_EQ(find_machine(machines, "machine-a")->name, "A");
    EXPECT_EQ(find_machine(machines, "MACHINE-A").error(), "Unknown machine id: MACHINE-A");
    EXPECT_EQ(machine_for_agent(machines, AgentProfile{.host_id = std::nullopt}), std::nullopt);
    EXPECT_EQ(machine_for_agent(machines, AgentProfile{.host_id = "machine-a"})->name, "A");
    EXPECT_EQ(load_machine_password(Machine{.sudo_credential_id = "  "}).error(),
              "This machine has no sudo password saved in the vault.");
}

}  // namespace machines_test
}  // namespace talix::workspace::commands::testing
