// A vault on a paired machine, reached through a real sshd on loopback: the
// same kind of tree as the local tests, a root typed with trailing slashes
// and a single quote in its path, remote reads and saves, and a stored SSH
// target that ssh would read as an option.
#include "common/ids.h"
#include "machines/ssh.h"
#include "memory/vault/onboarding.h"
#include "support/ssh_server.h"
#include "vault_fixture.h"

namespace talix::memory::vault::testing {
namespace {

class RemoteVaultTest : public VaultCommandsTest {
protected:
    static void SetUpTestSuite() {
        VaultCommandsTest::SetUpTestSuite();
        auto server = test::SshServer::start();
        if (server)
            s_server = std::move(*server);
        else
            s_server_error = server.error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        VaultCommandsTest::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(s_server) << s_server_error;
        VaultCommandsTest::SetUp();
        m_env.set("PATH", s_server->path_with_wrapper());
        m_remote = m_dir->path() / "it's vault";
        ok("save_machine", {{"input", {{"id", "m-lab"}, {"name", "Lab"}, {"role", "r"}, {"os", "linux"},
                                       {"connectionMode", "ssh"}, {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                       {"tags", Value::array()}}}});
    }

    Value note_by(const Value& state, const std::string& relative) {
        for (const Value& note : state.at("memoryNotes"))
            if (note.at("relativePath") == relative) return note;
        return nullptr;
    }

    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::string s_server_error;
    fs::path m_remote;
};

TEST_F(RemoteVaultTest, IndexesReadsAndSavesOverSsh) {
    write_all(m_remote / "Index.md", "---\nk: v\n---\n# Home\n[[Plans/Alpha|a]] ![[d.png]] #home project:alpha\n");
    write_all(m_remote / "Plans" / "Alpha.md", "# Alpha\n");
    write_all(m_remote / "NOTES.MD", "upper");
    write_all(m_remote / "x.markdown", "# Long suffix\n");
    write_all(m_remote / ".archive" / "old.md", "kept remotely");
    write_all(m_remote / ".obsidian" / "cache.md", "pruned");
    write_all(m_remote / "quote's.md", "# Quoted\n");
    write_all(m_remote / "plain.txt", "not a note");

    // No connector kind: a machine id makes it an attached-machine vault.
    const Value state =
        ok("configure_memory_vault", {{"input", {{"rootPath", m_remote.string() + "//"}, {"machineId", "m-lab"}}}});
    const Value& vault = state.at("memoryVault");
    EXPECT_EQ(vault.at("connectorKind"), "attached_machine");
    EXPECT_EQ(vault.at("name"), "Lab Vault");
    EXPECT_EQ(vault.at("rootPath"), m_remote.string() + "//");
    EXPECT_EQ(vault.at("status"), "indexed");
    EXPECT_EQ(vault.at("noteCount"), 6);
    // Nothing is created on the other machine.
    EXPECT_FALSE(fs::exists(m_remote / "TALIX OS Context Index.md"));

    const Value index = note_by(state, "Index.md");
    ASSERT_TRUE(index.is_object()) << state.at("memoryNotes").dump();
    EXPECT_EQ(index.at("path"), (m_remote / "Index.md").string());
    EXPECT_EQ(index.at("source"), std::string(test::SshServer::HOST_ALIAS));
    EXPECT_EQ(index.at("frontmatter"), Value({"k: v"}));
    EXPECT_EQ(index.at("links"), Value({"Plans/Alpha", "d.png"}));
    EXPECT_EQ(note_by(state, "Plans/Alpha.md").at("backlinks"), Value({"Index.md"}));
    for (const char* relative : {"NOTES.MD", "x.markdown", ".archive/old.md", "quote's.md"}) {
        SCOPED_TRACE(relative);
        EXPECT_TRUE(note_by(state, relative).is_object());
    }
    EXPECT_TRUE(note_by(state, ".obsidian/cache.md").is_null());

    const fs::path quoted = m_remote / "quote's.md";
    const Value read = ok("read_memory_file", {{"path", quoted.string()}});
    EXPECT_EQ(read.at("content"), "# Quoted\n");
    EXPECT_EQ(read.at("relativePath"), "quote's.md");
    EXPECT_EQ(read.at("source"), std::string(test::SshServer::HOST_ALIAS));

    // A stale hash is refused before anything is written.
    EXPECT_EQ(save(quoted, "mine", sha256_hex("other")).error(), std::string(STALE_HASH));
    EXPECT_EQ(read_all(quoted), "# Quoted\n");

    const fs::path fresh = m_remote / "new folder" / "n.md";
    Answer saved = save(fresh, "# New\n[[Alpha]]\n");
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(read_all(fresh), "# New\n[[Alpha]]\n");
    EXPECT_EQ(saved.value.at("file").at("source"), "remote vault");
    EXPECT_EQ(saved.value.at("file").at("relativePath"), "new folder/n.md");
    const Value& saved_state = saved.value.at("state");
    EXPECT_EQ(note_by(saved_state, "new folder/n.md").at("source"), "remote vault");
    EXPECT_EQ(note_by(saved_state, "Plans/Alpha.md").at("backlinks"), Value({"Index.md", "new folder/n.md"}));
    EXPECT_EQ(saved_state.at("receipts").at(0).at("proof"),
              "target=" + std::string(test::SshServer::HOST_ALIAS) + "\npath=" + fresh.string() +
                  "\nmode=remote memory write\nsudo=false\nhash=" + sha256_hex("# New\n[[Alpha]]\n"));

    // The onboarding read takes the indexed path over ssh too.
    write_all(m_remote / "context" / "about-me.md", "I am Ada.");
    ok("sync_memory_vault");
    const auto sections = onboarding_vault_sections_at(m_root);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].content, "I am Ada.");

    // A folder that is not there is refused and changes nothing.
    EXPECT_EQ(refused("configure_memory_vault",
                      {{"input", {{"rootPath", (m_dir->path() / "missing").string()}, {"machineId", "m-lab"}}}}),
              "Remote vault path is not readable: " + (m_dir->path() / "missing").string());
    EXPECT_EQ(text("SELECT root_path FROM memory_vault WHERE id = 'default'"), m_remote.string() + "//");
}

TEST_F(RemoteVaultTest, AStoredTargetThatReadsAsAnOptionNeverReachesSsh) {
    const fs::path marker = m_dir->path() / "marker";
    const std::string host = "-oProxyCommand=touch " + marker.string();
    const auto checked = machines::validate_ssh_target(host);
    ASSERT_FALSE(checked) << "the target check let an option through";
    {
        // An older version or another writer may have stored it.
        auto connection = db();
        ASSERT_TRUE(connection.execute(
            "INSERT INTO machines (id, name, role, os, kind, ssh_host, tags_json, status, updated_at) "
            "VALUES ('m-evil', 'Evil', 'r', 'linux', 'ssh', ?1, '[]', 'online', 't')",
            host));
    }
    write_all(m_remote / "a.md", "# A");
    EXPECT_EQ(refused("configure_memory_vault", {{"input", {{"rootPath", m_remote.string()}, {"machineId", "m-evil"}}}}),
              checked.error());
    {
        auto connection = db();
        ASSERT_TRUE(connection.execute(
            "UPDATE memory_vault SET connector_kind = 'attached_machine', machine_id = 'm-evil', root_path = ?1 "
            "WHERE id = 'default'",
            m_remote.string()));
        ASSERT_TRUE(connection.execute(
            "INSERT INTO memory_notes (id, title, path, relative_path, hash, tags_json, links_json, source, updated_at) "
            "VALUES ('note-me', 'me', ?1, 'context/about-me.md', 'h', '[]', '[]', 'x', 't')",
            (m_remote / "a.md").string()));
    }
    EXPECT_TRUE(onboarding_vault_sections_at(m_root).empty());
    EXPECT_EQ(refused("read_memory_file", {{"path", (m_remote / "a.md").string()}}), checked.error());
    EXPECT_EQ(save(m_remote / "a.md", "x").error(), checked.error());
    EXPECT_EQ(refused("sync_memory_vault"), checked.error());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(read_all(m_remote / "a.md"), "# A");
}

}  // namespace
}  // namespace talix::memory::vault::testing
