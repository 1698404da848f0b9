// Configuring, syncing, reading and saving a vault on this computer through
// the real commands: what the index holds for a fixture tree, the walk's
// guards, confinement of every read and save, and the save's checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/ids.h"
#include "memory/default_vault.h"
#include "memory/vault/note_index.h"
#include "memory/vault/onboarding.h"
#include "memory/vault/vault_files.h"
#include "vault_fixture.h"

namespace talix::memory::vault::testing {
namespace local_vault_test {

Value note_by(const Value& state, const std::string& relative) {
    for (const Value& note : state.at("memoryNotes"))
        if (note.at("relativePath") == relative) return note;
    return nullptr;
}

TEST_F(VaultCommandsTest, IndexesTheFixtureTree) {
    write_all(m_vault / "Index.md",
              "---\ntitle: Index\ntags: [a]\n---\n# Home\n"
              "See [[Projects/Alpha Plan|the plan]] and ![[diagram.png]] and ![chart](pics/a.png).\n"
              "#home project:alpha agents:ops\n");
    write_all(m_vault / "Projects" / "Alpha Plan.md", "# Alpha Plan\n#alpha [[Index]]\n");
    write_all(m_vault / ".obsidian" / "workspace.md", "hidden");
    write_all(m_vault / ".archive" / "old.md", "hidden");
    write_all(m_vault / "NOTES.MD", "# Upper\n");
    write_all(m_vault / "x.markdown", "# Not indexed here\n");
    write_all(m_vault / "deep" / "er" / "n.md", "[[Alpha Plan]]");
    write_all(m_vault / "A B.md", "first");
    write_all(m_vault / "a-b.md", "second");

    const Value state = configure_local(m_vault);
    const Value& vault = state.at("memoryVault");
    EXPECT_EQ(vault.at("status"), "indexed");
    EXPECT_EQ(vault.at("name"), "TALIX Vault");
    EXPECT_EQ(vault.at("rootPath"), m_vault.string());
    // Six notes plus the starter note; two share one id, so one row fewer.
    EXPECT_EQ(vault.at("noteCount"), 7);
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "6");
    EXPECT_EQ(vault.at("linkCount"), 2 + 1 + 1 + 4);
    EXPECT_EQ(read_all(m_vault / std::string(STARTER_NOTE_NAME)), STARTER_NOTE);

    const Value index = note_by(state, "Index.md");
    ASSERT_TRUE(index.is_object());
    EXPECT_EQ(index.at("title"), "Home");
    EXPECT_EQ(index.at("frontmatter"), Value({"title: Index", "tags: [a]"}));
    EXPECT_EQ(index.at("links"), Value({"Projects/Alpha Plan", "diagram.png"}));
    EXPECT_EQ(index.at("attachments"), Value({"diagram.png", "pics/a.png"}));
    EXPECT_EQ(index.at("tags"), Value({"home"}));
    EXPECT_EQ(index.at("projectRefs"), Value({"alpha"}));
    EXPECT_EQ(index.at("agentRefs"), Value({"ops"}));
    EXPECT_EQ(index.at("source"), "vault");
    EXPECT_EQ(index.at("backlinks"), Value({"Projects/Alpha Plan.md"}));
    // Backlinks follow the walk's order, which is the file system's.
    const Value plan_backlinks = note_by(state, "Projects/Alpha Plan.md").at("backlinks");
    EXPECT_EQ(std::set<std::string>(plan_backlinks.begin(), plan_backlinks.end()),
              (std::set<std::string>{"Index.md", "deep/er/n.md"}));
    EXPECT_TRUE(note_by(state, "NOTES.MD").is_object());
    EXPECT_TRUE(note_by(state, "x.markdown").is_null());
    EXPECT_TRUE(note_by(state, ".archive/old.md").is_null());
    EXPECT_EQ(text("SELECT relative_path FROM memory_notes WHERE id = 'note-a-b-md'"), "a-b.md");

    // The manifest lists what the state shows, with the sync's receipt after a sync.
    EXPECT_EQ(manifest().at("notes").size(), 6u);
    const Value synced = ok("sync_memory_vault");
    const Value& receipt = synced.at("receipts").at(0);
    EXPECT_EQ(receipt.at("action"), "Sync Memory Vault");
    EXPECT_EQ(receipt.at("target"), m_vault.string());
    EXPECT_EQ(receipt.at("result"), "indexed");
    EXPECT_EQ(receipt.at("proof"), "mode=read-only markdown scan\noutputs=memory/context-manifest.json, memory/notes.json");
}

TEST_F(VaultCommandsTest, TheNoteCapIsCheckedWhenAFolderIsEntered) {
    for (int i = 0; i < 600; ++i) write_all(m_vault / "a" / ("n" + std::to_string(i) + ".md"), "x");
    write_all(m_vault / "b" / "late.md", "x");
    fs::create_directories(m_vault / ".obsidian");
    write_all(m_vault / std::string(STARTER_NOTE_NAME), "mine");
    // Folders are walked in the order the file system lists them.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(m_vault)) order.push_back(entry.path().filename().string());
    const bool b_first = std::ranges::find(order, "b") < std::ranges::find(order, "a");
    const bool index_first = std::ranges::find(order, std::string(STARTER_NOTE_NAME)) < std::ranges::find(order, "a");

    const Value state = configure_local(m_vault);
    EXPECT_EQ(state.at("memoryVault").at("noteCount"), 600 + (b_first ? 1 : 0) + 1) << index_first;
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes WHERE relative_path = 'b/late.md'"), b_first ? "1" : "0");
    // Only 200 reach the state document and the manifest; the index keeps all.
    EXPECT_EQ(state.at("memoryNotes").size(), 200u);
    EXPECT_EQ(manifest().at("notes").size(), 200u);
    // An existing starter note is kept byte for byte.
    EXPECT_EQ(read_all(m_vault / std::string(STARTER_NOTE_NAME)), "mine");
}

TEST_F(VaultCommandsTest, TheWalkEndsOnLinkedFoldersAndSkipsFifos) {
    write_all(m_vault / "a.md", "# A");
    write_all(m_vault / "sub" / "b.md", "# B");
    fs::create_directory_symlink(m_vault, m_vault / "sub" / "up");
    fs::create_directory_symlink("/", m_vault / "disk");
    fs::create_directory_symlink(m_vault / "sub", m_vault / "again");
    ASSERT_EQ(::mkfifo((m_vault / "pipe.md").c_str(), 0600), 0);

    const Value state = configure_local(m_vault);
    std::set<std::string> paths;
    for (const Value& note : state.at("memoryNotes")) paths.insert(note.at("relativePath").get<std::string>());
    // "sub" is entered once, through whichever name the listing gives first.
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_TRUE(paths.contains("a.md"));
    EXPECT_TRUE(paths.contains("sub/b.md") != paths.contains("again/b.md"));
    EXPECT_FALSE(paths.contains("pipe.md"));

    EXPECT_EQ(refused("read_memory_file", {{"path", (m_vault / "pipe.md").string()}}),
              "Unable to read memory file at " + (m_vault / "pipe.md").string() + ": not a regular file");
}

// Regression: one note over the 16 MiB cap, or not UTF-8, failed the whole
// sync and emptied the index; a note whose name is not UTF-8 was dropped
// without a word.
TEST_F(VaultCommandsTest, NotesThatCannotBeReadOrNamedAreSkippedAndListed) {
    write_all(m_vault / "a.md", "# A");
    write_all(m_vault / "sub" / "b.md", "# B");
    configure_local(m_vault);
    ASSERT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "3");

    struct Case {
        fs::path path;
        std::string shown;  // the path the sync lists
        std::string reason;
    };
    const std::string bad_name = "caf\xe9.md";
    const std::vector<Case> cases = {
        {m_vault / "bad.md", (m_vault / "bad.md").string(), std::string(NOTE_CONTENT_NOT_UTF8)},
        {m_vault / "sub" / "big.md", (m_vault / "sub" / "big.md").string(),
         "the note is larger than the 16 MiB limit for memory notes"},
        {m_vault / bad_name, (m_vault / "caf\xef\xbf\xbd.md").string(), std::string(NOTE_NAME_NOT_UTF8)},
    };
    write_all(m_vault / "bad.md", "ok \xff\xfe bytes");
    {
        const int fd = ::open((m_vault / "sub" / "big.md").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_NOTE_BYTES + 1)), 0);
        ::close(fd);
    }
    write_all(m_vault / bad_name, "# Named in Latin-1");

    const Value state = ok("sync_memory_vault");
    const Value& vault = state.at("memoryVault");
    EXPECT_EQ(vault.at("status"), "indexed");
    EXPECT_EQ(vault.at("noteCount"), 3);
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "3");
    EXPECT_EQ(vault.at("skippedNoteCount"), static_cast<int>(cases.size()));
    std::set<std::pair<std::string, std::string>> listed;
    for (const Value& skipped : vault.at("skippedNotes"))
        listed.emplace(skipped.at("path").get<std::string>(), skipped.at("reason").get<std::string>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_TRUE(listed.contains({c.shown, c.reason})) << vault.at("skippedNotes").dump();
    }
    // The record as stored says the same after a reload.
    EXPECT_EQ(ok("bootstrap_workspace").at("memoryVault").at("skippedNoteCount"), static_cast<int>(cases.size()));

    // Only a walk that cannot start fails the sync.
    fs::remove_all(m_vault);
    EXPECT_EQ(refused("sync_memory_vault"), "Memory vault does not exist: " + m_vault.string());
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM receipts WHERE action = 'Sync Memory Vault'"), "1");
}

TEST_F(VaultCommandsTest, ConfigurationChecksItsInput) {
    EXPECT_EQ(refused("configure_memory_vault", {{"input", {{"rootPath", "  "}}}}), "Choose an Obsidian vault path.");
    EXPECT_EQ(refused("configure_memory_vault",
                      {{"input", {{"rootPath", "/srv"}, {"connectorKind", "attached_machine"}}}}),
              "Choose a paired machine for this vault connector.");
    EXPECT_EQ(refused("configure_memory_vault", {{"input", {{"rootPath", "/srv"}, {"machineId", "m-none"}}}}),
              "Unknown machine id: m-none");
    ok("save_machine", {{"input", {{"id", "m-bare"}, {"name", "Bare"}, {"role", "r"}, {"os", "linux"},
                                   {"connectionMode", "local"}, {"tags", Value::array()}}}});
    EXPECT_EQ(refused("configure_memory_vault", {{"input", {{"rootPath", "/srv"}, {"machineId", "m-bare"}}}}),
              "Attached-machine vaults require an SSH target.");
    // Regression: a relative path was taken against the program's working
    // folder and the vault, its index and its reports were written there.
    // Started in a folder of the test's own, so a regression writes there.
    const fs::path started_in = fs::current_path();
    const fs::path working = m_dir->path() / "working" / "here";
    fs::create_directories(working);
    fs::current_path(working);
    for (const std::string relative : {"Notes", "./vault", "../up/vault", " ~other/Notes "}) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(refused("configure_memory_vault", {{"input", {{"rootPath", relative}}}}),
                  VAULT_PATH_NOT_ABSOLUTE);
    }
    fs::current_path(started_in);
    EXPECT_TRUE(fs::is_empty(working));
    EXPECT_EQ(std::distance(fs::directory_iterator(working.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(text("SELECT root_path FROM memory_vault WHERE id = 'default'"), (m_root / "memory" / "vault").string());

    // "~" is the home folder; a local kind with a machine id keeps the id
    // and takes the machine's name.
    m_env.set("HOME", (m_dir->path() / "home").string());
    const Value state = ok("configure_memory_vault", {{"input", {{"rootPath", " ~/Notes "},
                                                                 {"connectorKind", "local_folder"},
                                                                 {"machineId", "m-bare"}}}});
    const Value& vault = state.at("memoryVault");
    EXPECT_EQ(vault.at("rootPath"), (m_dir->path() / "home" / "Notes").string());
    EXPECT_EQ(vault.at("machineId"), "m-bare");
    EXPECT_EQ(vault.at("name"), "Bare Vault");
    EXPECT_TRUE(fs::is_directory(m_dir->path() / "home" / "Notes" / ".obsidian"));
}

TEST_F(VaultCommandsTest, ReadsAndSavesWithTheHashCheck) {
    write_all(m_vault / "Alpha.md", "# Alpha\n");
    write_all(m_vault / "links.md", "[[Alpha]]\n");
    configure_local(m_vault);
    const fs::path alpha = m_vault / "Alpha.md";
    ASSERT_EQ(::chmod(alpha.c_str(), 0600), 0);

    const Value loaded = ok("read_memory_file", {{"path", "  " + alpha.string() + " "}});
    EXPECT_EQ(loaded.at("path"), alpha.string());
    EXPECT_EQ(loaded.at("relativePath"), "Alpha.md");
    EXPECT_EQ(loaded.at("content"), "# Alpha\n");
    EXPECT_EQ(loaded.at("hash"), sha256_hex("# Alpha\n"));
    EXPECT_EQ(loaded.at("backlinks"), Value({"links.md"}));
    EXPECT_EQ(loaded.at("source"), "local filesystem");
    const std::string hash = loaded.at("hash").get<std::string>();

    // A hash differing only in letter case is stale; nothing is written.
    std::string upper = hash;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    Answer stale = save(alpha, "# Alpha\n#new [[links]]\n", upper);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.error(), std::string(STALE_HASH));
    EXPECT_EQ(read_all(alpha), "# Alpha\n");

    Answer saved = save(alpha, "# Alpha\n#new [[links]]\n", hash);
    ASSERT_TRUE(saved.ok) << saved.error();
    const std::string new_hash = sha256_hex("# Alpha\n#new [[links]]\n");
    const Value& file = saved.value.at("file");
    EXPECT_EQ(file.at("hash"), new_hash);
    EXPECT_EQ(file.at("tags"), Value({"new"}));
    EXPECT_EQ(file.at("backlinks"), Value({"links.md"}));
    EXPECT_EQ(file.at("source"), "local filesystem");
    EXPECT_EQ(read_all(alpha), "# Alpha\n#new [[links]]\n");
    struct stat info {};
    ASSERT_EQ(::stat(alpha.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the save keeps the note's mode";
    const Value& state = saved.value.at("state");
    EXPECT_EQ(state.at("memoryVault").at("linkCount"), 1 + 1 + 4);
    EXPECT_EQ(note_by(state, "Alpha.md").at("source"), "vault");
    EXPECT_EQ(note_by(state, "links.md").at("backlinks"), Value({"Alpha.md"}));
    const Value& receipt = state.at("receipts").at(0);
    EXPECT_EQ(receipt.at("action"), "Save Memory File");
    EXPECT_EQ(receipt.at("target"), "Alpha.md");
    EXPECT_EQ(receipt.at("result"), "saved");
    EXPECT_EQ(receipt.at("proof"), "path=" + alpha.string() + "\nmode=local memory write\nsudo=false\nhash=" + new_hash);
    EXPECT_EQ(read(alpha).at("hash"), new_hash);
    EXPECT_EQ(manifest().at("vault").at("linkCount"), 6);

    // The note changed on disk since it was read.
    write_all(alpha, "changed elsewhere");
    EXPECT_EQ(save(alpha, "mine", new_hash).error(), std::string(STALE_HASH));
    EXPECT_EQ(read_all(alpha), "changed elsewhere");
    // A blank previous hash skips the check; one for a deleted note fails with the read error.
    EXPECT_TRUE(save(alpha, "mine", "  ").ok);
    fs::remove(alpha);
    EXPECT_EQ(save(alpha, "x", new_hash).error(),
              "Unable to read memory file at " + alpha.string() + ": No such file or directory");
    // A new note in a folder that does not exist yet.
    EXPECT_TRUE(save(m_vault / "new" / "deeper" / "n.MD", "# N").ok);
    EXPECT_EQ(read_all(m_vault / "new" / "deeper" / "n.MD"), "# N");
}

TEST_F(VaultCommandsTest, ASaveKeepsEveryIndexedNote) {
    for (int i = 0; i < 230; ++i) write_all(m_vault / ("n" + std::to_string(i) + ".md"), "x");
    configure_local(m_vault);
    ASSERT_TRUE(save(m_vault / "n1.md", "y").ok);
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "231");
    EXPECT_EQ(text("SELECT note_count FROM memory_vault WHERE id = 'default'"), "231");
}

TEST_F(VaultCommandsTest, PathsMustNameMarkdownInsideTheVault) {
    const fs::path outside = m_dir->path() / "outside";
    write_all(outside / "id_ed25519", "PRIVATE KEY");
    write_all(outside / "bashrc", "export A=1\n");
    write_all(m_vault / "real.md", "# Real");
    fs::create_symlink(outside / "id_ed25519", m_vault / "k.md");
    fs::create_symlink(outside / "bashrc", m_vault / "x.md");
    fs::create_directory_symlink(outside, m_vault / "linked");
    fs::create_symlink(m_vault / "real.md", m_vault / "inside.md");
    fs::create_symlink(m_vault / "nowhere", m_vault / "dangling.md");
    // Configured with a trailing "/": paths under it are still accepted.
    ok("configure_memory_vault", {{"input", {{"rootPath", m_vault.string() + "/"}}}});

    const std::string root = m_vault.string();
    const std::string outside_root(OUTSIDE_ROOT);
    struct Case {
        std::string path;
        std::string sentence;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"   ", "Choose a memory file to load."},
        {root + "/notes.txt", "Memory editor only writes Markdown files."},
        {root + "2/a.md", outside_root},
        {root + "/../x.md", outside_root},
        {root + "\\a.md", outside_root},
        {(m_vault / "k.md").string(), outside_root},
        {(m_vault / "x.md").string(), outside_root},
        {(m_vault / "linked" / "new" / "n.md").string(), outside_root},
        {(m_vault / "dangling.md").string(), outside_root},
        {(m_vault / "inside.md").string(), ""},
        {(m_vault / "fresh" / "n.md").string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Answer saved = save(c.path, "# Written\n");
        Answer read = call("read_memory_file", {{"path", c.path}});
        if (c.sentence.empty()) {
            EXPECT_TRUE(saved.ok) << saved.error();
            EXPECT_TRUE(read.ok) << read.error();
            if (read.ok) EXPECT_EQ(read.value.at("content"), "# Written\n");
        } else {
            EXPECT_EQ(saved.error(), c.sentence);
            EXPECT_EQ(read.error(), c.sentence);
        }
    }
    // Nothing outside changed or appeared; the inside link still links.
    EXPECT_EQ(read_all(outside / "id_ed25519"), "PRIVATE KEY");
    EXPECT_EQ(read_all(outside / "bashrc"), "export A=1\n");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_TRUE(fs::is_symlink(m_vault / "inside.md"));
    EXPECT_EQ(read_all(m_vault / "real.md"), "# Written\n");

    // The onboarding read follows the same rule: a linked about-me note is
    // not read even when the index names it.
    fs::create_directories(m_vault / "context");
    fs::create_symlink(outside / "id_ed25519", m_vault / "context" / "about-me.md");
    write_all(m_vault / "context" / "about-business.md", "We sell maps.");
    ok("sync_memory_vault");
    {
        auto connection = db();
        ASSERT_TRUE(connection.execute(
            "INSERT INTO memory_notes (id, title, path, relative_path, hash, tags_json, links_json, source, updated_at) "
            "VALUES ('note-me', 'me', ?1, 'context/about-me.md', 'h', '[]', '[]', 'vault', 't')",
            (m_vault / "context" / "about-me.md").string()));
    }
    const auto sections = onboarding_vault_sections_at(m_root);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].key, "about_business");
    EXPECT_EQ(sections[0].content, "We sell maps.");
    EXPECT_EQ(sections[0].source_hash, sha256_hex("We sell maps."));
}

TEST_F(VaultCommandsTest, OnboardingSectionsComeFromTheIndex) {
    const std::string long_text = std::string(19999, 'a') + "\xC3\xA9" + "tail";
    write_all(m_vault / "context" / "about-me.md", long_text);
    write_all(m_vault / "context" / "about-business.md", " \n\t ");
    configure_local(m_vault);
    write_all(m_vault / "context" / "about-me.md", long_text + "more");
    auto sections = onboarding_vault_sections_at(m_root);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].key, "about_me");
    EXPECT_EQ(sections[0].label, "About me");
    EXPECT_EQ(sections[0].categories, (std::vector<std::string>{"identity", "preferences"}));
    EXPECT_EQ(sections[0].content, std::string(19999, 'a') + "\xC3\xA9");
    // The index's hash, not one of the text read now.
    EXPECT_EQ(sections[0].source_hash, sha256_hex(long_text));

    fs::remove(m_vault / "context" / "about-me.md");
    ASSERT_TRUE(::mkfifo((m_vault / "context" / "about-me.md").c_str(), 0600) == 0);
    EXPECT_TRUE(onboarding_vault_sections_at(m_root).empty());
}

TEST_F(VaultCommandsTest, AgentAccessModesAndContextPackages) {
    ok("save_agent", {{"input", {{"id", "agent-a"}, {"name", "Ada"}, {"runtime", "Codex"}, {"role", "r"}, {"risk", "low"}}}});
    write_all(m_vault / "projects" / "alpha" / "plan.md", "# Deploy checklist\n#deploy\n");
    write_all(m_vault / "other.md", "# Other\n#ALPHA-team\n");
    write_all(m_vault / "misc.md", "# Misc\n");
    configure_local(m_vault);

    EXPECT_EQ(refused("set_agent_memory_access", {{"agentId", "agent-none"}, {"accessMode", "private"}}),
              "Unknown agent id: agent-none");
    EXPECT_EQ(text("SELECT COUNT(*) FROM memory_agent_links"), "0");

    struct Case {
        Value mode;
        Value scopes;
        std::string stored;
        std::string scopes_json;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {" scoped ", Value({"Alpha", "", "Alpha"}), "scoped", R"(["Alpha","","Alpha"])", true},
        {"Private", nullptr, "shared_mesh", "[]", true},
        {"read_only", Value::array(), "shared_mesh", "[]", true},
        {"", nullptr, "shared_mesh", "[]", true},
        {"private", nullptr, "private", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.dump());
        Value args = {{"agentId", "agent-a"}, {"accessMode", c.mode}};
        if (!c.scopes.is_null()) args["scopes"] = c.scopes;
        const Value state = ok("set_agent_memory_access", args);
        EXPECT_EQ(text("SELECT access_mode || '|' || scopes_json || '|' || enabled FROM memory_agent_links"),
                  c.stored + "|" + c.scopes_json + "|" + (c.enabled ? "1" : "0"));
        EXPECT_EQ(state.at("receipts").at(0).at("result"), c.stored);
        EXPECT_EQ(state.at("receipts").at(0).at("target"), "Ada");
        EXPECT_EQ(manifest().at("sharedAgentIds"), c.enabled ? Value({"agent-a"}) : Value::array());
    }

    const auto package = [&](const Value& input) { return ok("build_memory_context_package", {{"input", input}}); };
    Value p = package({{"query", "deploy"}, {"agentId", "agent-a"}});
    EXPECT_EQ(p.at("accessMode"), "private");
    EXPECT_TRUE(p.at("references").empty());
    EXPECT_EQ(p.at("summary"), "Agent memory access is private. No vault context was included.");

    ok("set_agent_memory_access", {{"agentId", "agent-a"}, {"accessMode", "scoped"}, {"scopes", {"Alpha"}}});
    p = package({{"query", ""}, {"agentId", "agent-a"}});
    std::set<std::string> titles;
    for (const Value& r : p.at("references")) titles.insert(r.at("title").get<std::string>());
    EXPECT_EQ(titles, (std::set<std::string>{"Deploy checklist", "Other"}));

    p = package({{"query", "Deploy!"}, {"agentId", "agent-x"}});
    EXPECT_EQ(p.at("accessMode"), "operator");
    ASSERT_EQ(p.at("references").size(), 1u);
    EXPECT_EQ(p.at("references").at(0).at("reason"), "matched deploy");
    EXPECT_EQ(p.at("references").at(0).at("path"), (m_vault / "projects" / "alpha" / "plan.md").string());
    EXPECT_EQ(p.at("tags"), Value({"deploy"}));
    EXPECT_EQ(p.at("summary"), "1 vault notes and 0 receipts matched this request.");
}

// Saves of one note sent back to back, each naming the text the one before
// it wrote, with a sync among them: they keep their order in the vault lane,
// so every save finds the text it expects and the last one is on disk.
TEST_F(VaultCommandsTest, SavesSentBackToBackApplyInOrder) {
    const fs::path alpha = m_vault / "Alpha.md";
    write_all(alpha, "v0");
    configure_local(m_vault);
    std::vector<std::string> commands;
    std::vector<dispatcher::testing::TestCall> sent;
    auto send = [&](const std::string& command, json::Value arguments) {
        commands.push_back(command);
        sent.push_back(dispatcher::testing::make_call(command, std::move(arguments), m_app, [this] { m_main.wake(); }));
        ASSERT_TRUE(m_dispatcher->dispatch_command(sent.back().invocation));
    };
    for (int version = 1; version <= 8; ++version) {
        const std::string before = "v" + std::to_string(version - 1);
        send("save_memory_file", {{"input",
                                   {{"path", alpha.string()},
                                    {"content", "v" + std::to_string(version)},
                                    {"previousHash", sha256_hex(before)}}}});
        if (version == 4) send("sync_memory_vault", json::Value::object());
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(commands[i] + " #" + std::to_string(i));
        const auto& log = sent[i].log;
        while (log->count() == 0)
            if (!m_main.run_next([&] { return log->count() > 0; })) break;
        const auto answers = log->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
    }
    EXPECT_EQ(read_all(alpha), "v8");
    std::vector<std::string> expected;
    for (int version = 8; version >= 1; --version)
        expected.push_back("path=" + alpha.string() + "\nmode=local memory write\nsudo=false\nhash=" +
                           sha256_hex("v" + std::to_string(version)));
    EXPECT_EQ(texts("SELECT proof FROM receipts WHERE action = 'Save Memory File' ORDER BY rowid DESC"), expected);
}

}  // namespace local_vault_test
}  // namespace talix::memory::vault::testing
