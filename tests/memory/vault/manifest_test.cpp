// The manifest and the starter note byte for byte against their golden files,
// and the vault record's row and default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "memory/default_vault.h"
#include "memory/notes.h"
#include "memory/vault/manifest.h"
#include "memory/vault_state.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"
#include "support/file_text.h"

namespace talix::memory::vault {
namespace manifest_test {

namespace fs = std::filesystem;

std::string golden(const char* name) {
    std::ifstream in(fs::path(talix::test::in_source_tree(TALIX_VAULT_GOLDEN_DIR)) / name, std::ios::binary);
    return ::talix::test::stream_text(in);
}

template <class T>
json::Ordered record(const T& value) {
    json::Ordered out;
    to_json(out, value);
    return out;
}

TEST(VaultManifest, MatchesTheGoldenFileByteForByte) {
    workspace::AppState state;
    MemoryVaultState vault = default_memory_vault("/ws");
    vault.updated_at = "2026-03-01T10:00:00Z";
    state.memory_vault = record(vault);
    MemoryNote note;
    note.id = "note-a-md";
    note.title = "A \"quoted\" note";
    note.path = "/ws/memory/vault/a.md";
    note.relative_path = "a.md";
    note.hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    note.tags = {"x"};
    note.links = {"B", "\xC3\xA9t\xC3\xA9"};
    note.source = "vault";
    note.updated_at = "2026-03-01T09:00:00Z";
    state.memory_notes = json::Ordered::array({record(note)});
    state.memory_links = json::Ordered::array(
        {record(MemoryAgentLink{"agent-b", false, "private", {}, "2026-03-01T08:00:00Z"}),
         record(MemoryAgentLink{"agent-a", true, "scoped", {"Alpha", ""}, "2026-03-01T07:00:00Z"})});
    state.machines.push_back(workspace::Machine{.id = "m1", .name = "Lab", .ssh_host = "lab", .status = "online"});
    state.agents.push_back(workspace::AgentProfile{.id = "agent-a", .name = "Ada", .runtime = "Codex"});
    state.dashboards = json::Ordered::array({{{"id", "d1"}, {"name", "Grafana"}, {"url", "http://x"}, {"extra", 1}}});

    const auto text = memory_manifest_text(state, "2026-03-01T11:00:00Z");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, golden("context-manifest.json"));
}

TEST(VaultManifest, AnEmptyStateGivesEmptyLists) {
    workspace::AppState state;
    state.memory_vault = record(default_memory_vault("/ws"));
    const auto text = memory_manifest_text(state, "t");
    ASSERT_TRUE(text) << text.error();
    const json::Value manifest = json::Value::parse(*text);
    for (const char* key : {"agentAccess", "agents", "dashboards", "machines", "notes", "sharedAgentIds"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(manifest.at(key), json::Value::array());
    }
    EXPECT_EQ(manifest.at("version"), 1);
}

TEST(DefaultVault, StarterNoteOnceAndTheRowOnlyOnce) {
    EXPECT_EQ(STARTER_NOTE, golden("starter-note.md"));
    EXPECT_EQ(STARTER_NOTE.size(), 200u);

    auto dir = test::TempDir::create("talix-default-vault");
    ASSERT_TRUE(dir) << dir.error();
    auto db = storage::Connection::open((dir->path() / "t.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(workspace::create_core_tables(*db));

    // No row: the default, and nothing stored.
    const auto loaded = load_memory_vault(*db, dir->path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->root_path, (dir->path() / "memory" / "vault").string());
    EXPECT_EQ(loaded->status, "ready");

    ASSERT_TRUE(ensure_default_memory_vault(*db, dir->path()));
    const fs::path vault = dir->path() / "memory" / "vault";
    EXPECT_TRUE(fs::is_directory(vault / ".obsidian"));
    std::ifstream in(vault / std::string(STARTER_NOTE_NAME), std::ios::binary);
    EXPECT_EQ(::talix::test::stream_text(in), STARTER_NOTE);
    auto machine = db->query_one("SELECT IFNULL(machine_id, 'NULL') FROM memory_vault WHERE id = 'default'",
                                 [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(machine && *machine);
    EXPECT_EQ(**machine, "NULL");

    // Once stored, a removed folder is not made again.
    fs::remove_all(vault);
    ASSERT_TRUE(ensure_default_memory_vault(*db, dir->path()));
    EXPECT_FALSE(fs::exists(vault));

    // Only the row "default" is ever read back.
    MemoryVaultState other = *loaded;
    other.id = "other";
    other.name = "Other";
    ASSERT_TRUE(upsert_memory_vault(*db, other));
    const auto again = load_memory_vault(*db, dir->path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->name, "TALIX Local Vault");
}

TEST(NoteRows, ListsLoadLenientlyAndTheStateHoldsTwoHundred) {
    auto dir = test::TempDir::create("talix-note-rows");
    ASSERT_TRUE(dir) << dir.error();
    auto db = storage::Connection::open((dir->path() / "t.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(workspace::create_core_tables(*db));
    for (int i = 0; i < 205; ++i) {
        MemoryNote note;
        note.id = "note-" + std::to_string(i);
        note.title = "t" + std::to_string(1000 - i);
        note.updated_at = i < 5 ? "2026-01-01T00:00:00Z" : "2025-01-01T00:00:00Z";
        note.tags = {"a"};
        ASSERT_TRUE(upsert_memory_note(*db, note));
    }
    ASSERT_TRUE(db->exec("UPDATE memory_notes SET tags_json = 'not json' WHERE id = 'note-0'"));
    ASSERT_TRUE(db->exec("INSERT INTO memory_agent_links (agent_id, enabled, access_mode, scopes_json, updated_at) "
                         "VALUES ('a', 2, 'scoped', '[1]', 't')"));
    const auto notes = load_memory_notes(*db);
    ASSERT_TRUE(notes) << notes.error();
    ASSERT_EQ(notes->size(), 200u);
    // Newest first, ties by title as text ("t1000", "t996", ..., "t999").
    EXPECT_EQ(notes->front().id, "note-0");
    EXPECT_TRUE(notes->front().tags.empty());
    EXPECT_EQ((*notes)[1].id, "note-4");
    EXPECT_EQ((*notes)[4].id, "note-1");
    EXPECT_EQ((*notes)[4].tags, std::vector<std::string>{"a"});
    EXPECT_EQ(load_all_memory_notes(*db)->size(), 205u);
    const auto links = load_memory_links(*db);
    ASSERT_TRUE(links) << links.error();
    ASSERT_EQ(links->size(), 1u);
    EXPECT_FALSE(links->front().enabled);
    EXPECT_TRUE(links->front().scopes.empty());
}

}  // namespace manifest_test
}  // namespace talix::memory::vault
