// A vault on a paired machine, reached through a real sshd on loopback: the
// same kind of tree as the local tests, a root typed with trailing slashes
// and a single quote in its path, remote reads and saves, and a stored SSH
// target that ssh would read as an option.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "common/ids.h"
#include "machines/ssh.h"
#include "memory/vault/onboarding.h"
#include "memory/vault/vault_files.h"
#include "support/ssh_server.h"
#include "vault_fixture.h"
#include "support/file_text.h"

namespace talix::memory::vault::testing {
namespace remote_vault_test {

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

// Regression: a sync logged in once per note (a minute for 100 notes on
// loopback, far longer with a heavy remote shell profile). One session now
// lists and reads every note; a note that cannot be read is skipped with its
// reason, and the note texts keep every byte the framing must not eat.
TEST_F(RemoteVaultTest, ASyncReadsEveryNoteInOneSshSession) {
    // An ssh in front of the fixture's that counts how often it is started.
    const fs::path counting = m_dir->path() / "counting-bin";
    fs::create_directories(counting);
    const fs::path starts = m_dir->path() / "ssh-starts";
    write_all(counting / "ssh", "#!/bin/sh\necho started >> " + machines::sh_quote(starts.string()) + "\nexec " +
                                    machines::sh_quote(s_server->ssh_wrapper().string()) + " \"$@\"\n");
    fs::permissions(counting / "ssh", fs::perms::owner_all);
    m_env.set("PATH", counting.string() + ":" + s_server->path_with_wrapper());

    struct Case {
        std::string relative;
        std::string content;
    };
    const std::vector<Case> notes = {
        {"a.md", "# A\nno line feed at the end"},
        {"b.md", "# B\n\n\n"},
        {"empty.md", ""},
        {"framing.md", "note 0 5\nlisting 0 3\nfailed 1 0\n"},
        {"sub/deep.md", "# Deep\n[[a]]\n"},
    };
    for (const Case& c : notes) write_all(m_remote / c.relative, c.content);
    write_all(m_remote / "latin1.md", "caf\xe9");
    // A name with a line feed reads as two listing lines: the first names no
    // file (skipped with cat's status), the second lies outside the root.
    write_all(m_remote / "two\nlines.md", "never read");
    // Real bytes: a shell drops the NUL bytes of a sparse file as it reads.
    write_all(m_remote / "big.md", std::string(MAX_NOTE_BYTES + 1, 'b'));

    const Value state =
        ok("configure_memory_vault", {{"input", {{"rootPath", m_remote.string()}, {"machineId", "m-lab"}}}});
    std::ifstream counted(starts);
    const std::string lines = ::talix::test::stream_text(counted);
    // configure checks the folder once, the sync is one session.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;

    const Value& vault = state.at("memoryVault");
    EXPECT_EQ(vault.at("noteCount"), static_cast<int>(notes.size()) + 1);
    for (const Case& c : notes) {
        SCOPED_TRACE(c.relative);
        const Value note = note_by(state, c.relative);
        ASSERT_TRUE(note.is_object()) << state.at("memoryNotes").dump();
        EXPECT_EQ(note.at("hash"), sha256_hex(c.content));
    }
    EXPECT_EQ(note_by(state, "latin1.md").at("hash"), sha256_hex("caf\xef\xbf\xbd"));
    EXPECT_EQ(vault.at("skippedNoteCount"), 2);
    std::set<std::string> skipped;
    for (const Value& entry : vault.at("skippedNotes"))
        skipped.insert(entry.at("path").get<std::string>() + ": " + entry.at("reason").get<std::string>());
    EXPECT_EQ(skipped, (std::set<std::string>{
                           (m_remote / "big.md").string() + ": the note is larger than the 16 MiB limit for memory notes",
                           (m_remote / "two").string() + ": the note could not be read (cat exited with status 1)"}));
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

}  // namespace remote_vault_test
}  // namespace talix::memory::vault::testing
