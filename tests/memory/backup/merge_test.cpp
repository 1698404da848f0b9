// Export and import against real memory databases: an account's graph
// exported, imported into a fresh account and imported again (everything
// skipped); newer wins; a hostile but valid file merged to the end with exact
// counts; the file size gate on sparse files; the export's replacement of an
// existing file, also when a child is killed half-way; a destination folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/backup/codec.h"
#include "memory/backup/export.h"
#include "memory/backup/merge.h"
#include "memory/node/capture.h"
#include "memory/node/card_request.h"
#include "memory/node/times.h"
#include "memory/node/text_safety.h"
#include "memory/types/rules.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"

namespace talix::memory::backup {
namespace merge_test {

using types::MemoryRecord;

constexpr std::int64_t EXPORT_TIME = 1767323045006;

MemoryRecord record(const std::string& id, types::MemoryKind kind, json::Value data,
                    const std::string& updated_at = "2025-05-01T10:00:00Z") {
    auto read = dispatcher::read_text<MemoryRecord>(
        R"({"memoryId":"x","kind":"fact","title":"Title","markdown":"Body","data":null,)"
        R"("fieldClassification":"standard","tags":[],"links":[],"projectId":null,"threadId":null,)"
        R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":"account.42","originAgentId":"agent.writer",)"
        R"("originDeviceId":"device.desk","capturedAt":"2025-05-01T09:00:00Z","evidenceRefs":[]},"confidence":0.5,)"
        R"("freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T09:00:00Z","counter":0,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"x","contentHash":"",)"
        R"("createdAt":"2025-05-01T09:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(read) << read.error();
    MemoryRecord out = read.value_or(MemoryRecord{});
    out.memory_id = id;
    out.event_id = "event." + id;
    out.kind = kind;
    out.data = std::move(data);
    out.updated_at = updated_at;
    out.hlc.wall_time = updated_at;
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class BackupStoreTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    std::shared_ptr<cipher::Aes256GcmMemoryFieldCipher> m_cipher;
    const PortableBackupImportPrincipal m_principal{"account.42", "device.importer", "runtime.desk", "agent.importer"};

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-backup");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        SecretBuffer key(cipher::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
        m_cipher = cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key)).value();
    }

    ledger::MemoryStore open(const std::string& name) {
        auto store = ledger::MemoryStore::open(m_dir->file(name));
        EXPECT_TRUE(store) << store.error();
        if (!store) std::abort();
        return std::move(*store);
    }

    static void write(ledger::MemoryStore& store, MemoryRecord r, std::int64_t expected = 0) {
        auto written = store.write(std::move(r), expected);
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(written->applied);
    }

    static void edge(ledger::MemoryStore& store, const std::string& type, const std::string& from,
                     const std::string& to, const std::string& updated_at = "2025-05-02T00:00:00Z") {
        auto inserted = store.connection().execute(
            "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json,"
            " created_at, updated_at, schema_version) VALUES (?1, ?2, ?3, ?4, '{\"w\":1}', ?5, ?5, 1)",
            derived_edge_id(type, from, to), type, from, to, updated_at);
        ASSERT_TRUE(inserted) << inserted.error();
    }

    static std::int64_t count(ledger::MemoryStore& store, const std::string& sql) {
        auto row = store.connection().query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? **row : -1;
    }

    // An account with a pinned name, a relationship, a journal, a sealed
    // record, an edge to it and 1,201 edges between standard records.
    void fill(ledger::MemoryStore& store) {
        write(store, record("memory.fact.name", types::MemoryKind::fact,
                            {{"key", " preferred_name "}, {"value", " Sam "}, {"confidence", "high"}}));
        write(store, record("memory.person.ann", types::MemoryKind::relationship, {{"note", "friend"}}));
        write(store, record("memory.journal.one", types::MemoryKind::journal, {{"type", "MEETING notes"}}));
        MemoryRecord sealed = record("memory.secret.one", types::MemoryKind::fact, {{"key", "pin"}});
        sealed.field_classification = types::MemoryFieldClassification::sensitive;
        auto written = store.write_sensitive(sealed, 0, *m_cipher);
        ASSERT_TRUE(written) << written.error();
        edge(store, "knows", "memory.fact.name", "memory.secret.one");
        edge(store, "knows", "memory.fact.name", "memory.person.ann");
        // Equal update times across page boundaries, to exercise the keyset.
        for (int i = 0; i < 1200; ++i) edge(store, "mentions", "memory.journal.one", "target." + std::to_string(i));
    }
};

TEST_F(BackupStoreTest, ExportImportAndReimport) {
    auto source = open("source.db");
    fill(source);
    const std::string path = m_dir->file("talix-node-backup.json");
    auto exported = export_portable_backup_file(source, path, "  1.4.0 ", EXPORT_TIME);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->file_name, "talix-node-backup.json");
    EXPECT_EQ(exported->exported_at, EXPORT_TIME);
    EXPECT_EQ(exported->counts, (PortableBackupCounts{1, 3, 1201, 2}));
    EXPECT_EQ(exported->size_bytes, std::filesystem::file_size(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto decoded = decode_portable_backup(read_file(path));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->app_version, "1.4.0");
    const auto& nodes = decoded->payload.nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].node_id, "memory.fact.name");
    EXPECT_EQ(nodes[0].node_type, "ProfileFact");
    EXPECT_EQ(nodes[1].node_type, "Meeting notes");
    EXPECT_EQ(nodes[2].node_type, "Person");
    EXPECT_EQ(nodes[0].updated_at, 1746093600000);
    ASSERT_TRUE(decoded->payload.pinned_identity);
    EXPECT_EQ(decoded->payload.pinned_identity->value, "Sam");
    EXPECT_EQ(decoded->payload.pinned_identity->confidence, "high");
    EXPECT_EQ(decoded->payload.pinned_identity->scope, "");
    EXPECT_EQ(read_file(path).find("memory.secret.one"), std::string::npos);

    auto target = open("target.db");
    auto first = import_portable_backup_file(target, path, m_principal, m_cipher.get());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (PortableBackupImportSummary{3, 0, 0, 1201, 0, 0, 2}));
    auto name = ledger::read_raw(target.connection(), "memory.fact.name").value();
    ASSERT_TRUE(name);
    EXPECT_EQ(name->kind, types::MemoryKind::preference);
    EXPECT_EQ(name->markdown, "Sam");
    EXPECT_EQ(name->revision, 1);
    EXPECT_EQ(name->data["provenance"], "import");
    EXPECT_EQ(name->data["importProvenance"], "import");
    EXPECT_EQ(name->confidence, 0.9);
    EXPECT_EQ(name->updated_at, "2025-05-01T10:00:00.000Z");
    EXPECT_EQ(name->tags, (std::vector<std::string>{"portable-backup-import", "talix-node"}));
    auto person = ledger::read_raw(target.connection(), "memory.person.ann").value();
    ASSERT_TRUE(person);
    EXPECT_EQ(person->kind, types::MemoryKind::entity);
    EXPECT_EQ(person->provenance.origin_agent_id, "agent.importer");
    EXPECT_EQ(count(target, "SELECT COUNT(*) FROM memory_node_edges"), 1201);
    EXPECT_EQ(count(target, "SELECT COUNT(*) FROM memory_node_edges WHERE payload_json = "
                            "'{\"importProvenance\":\"import\",\"w\":1}'"),
              1201);

    auto second = import_portable_backup_file(target, path, m_principal, m_cipher.get());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (PortableBackupImportSummary{0, 0, 3, 0, 0, 1201, 2}));
}

TEST_F(BackupStoreTest, NewerNodeUpdatesAndFactKeysRemapNodesAndEdges) {
    auto store = open("target.db");
    write(store, record("memory.fact.local", types::MemoryKind::fact, {{"key", "favourite_colour"}, {"value", "red"}}));
    write(store, record("memory.note.one", types::MemoryKind::journal, nullptr));

    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "1";
    envelope.exported_at = 1;
    const std::int64_t stored = 1746093600000;  // 2025-05-01T10:00:00Z
    envelope.payload.nodes = {
        // Another id, but its key normalises to the local fact's.
        PortableBackupNode{"memory.fact.remote", "ProfileFact", "Colour",
                           {{"key", "Favourite Colour "}, {"value", "blue"}, {"provenance", "manual"}}, 0,
                           stored + 5, 2},
        // The same key again, not newer than what the first wrote.
        PortableBackupNode{"memory.fact.again", "ProfileFact", "Colour", {{"key", "favourite colour"}, {"value", "x"}},
                           0, stored + 5, 2},
        PortableBackupNode{"memory.note.one", "Document", "Note", "hello", 0, stored + 1, 2},
        PortableBackupNode{"memory.note.old", "Bug", "Old", nullptr, 0, stored, 2},
    };
    envelope.payload.edges = {PortableBackupEdge{derived_edge_id("likes", "memory.fact.remote", "memory.note.one"),
                                                 "likes", "memory.fact.remote", "memory.note.one", nullptr, 0, 3, 1}};
    envelope.counts = PortableBackupCounts{2, 4, 1, 0};

    auto summary = merge_portable_backup(store, envelope, m_principal, m_cipher.get());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (PortableBackupImportSummary{1, 2, 1, 1, 0, 0, 0}));

    auto fact = ledger::read_raw(store.connection(), "memory.fact.local").value();
    ASSERT_TRUE(fact);
    EXPECT_EQ(fact->revision, 2);
    EXPECT_EQ(fact->markdown, "blue");
    EXPECT_EQ(fact->kind, types::MemoryKind::fact);
    EXPECT_EQ(fact->created_at, "2025-05-01T09:00:00Z");
    EXPECT_EQ(fact->correction_of, "event.memory.fact.local");
    EXPECT_EQ(fact->data["originalProvenance"], "manual");
    EXPECT_FALSE(ledger::read_raw(store.connection(), "memory.fact.remote").value());

    auto note = ledger::read_raw(store.connection(), "memory.note.one").value();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->revision, 2);
    EXPECT_EQ(note->markdown, "hello");
    EXPECT_EQ(note->data, json::Value({{"importProvenance", "import"}, {"value", "hello"}}));
    auto bug = ledger::read_raw(store.connection(), "memory.note.old").value();
    ASSERT_TRUE(bug);
    EXPECT_EQ(bug->kind, types::MemoryKind::blocker);

    // The edge names the record the fact was merged into.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM memory_node_edges WHERE from_node_id = 'memory.fact.local' AND "
                           "edge_id = '" + derived_edge_id("likes", "memory.fact.local", "memory.note.one") + "'"),
              1);
}

TEST_F(BackupStoreTest, HostileFileMergesToTheEndWithCounts) {
    auto store = open("target.db");
    write(store, record("memory.gone", types::MemoryKind::journal, nullptr));
    MemoryRecord gone = record("memory.gone", types::MemoryKind::journal, nullptr, "2025-05-01T11:00:00Z");
    gone.tombstone = true;
    gone.revision = 2;
    gone.event_id = "event.memory.gone.2";
    write(store, gone, 1);

    std::string long_label;
    for (int i = 0; i < 200; ++i) long_label += "\xc3\xa9";  // 200 characters, 400 bytes
    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "1";
    envelope.exported_at = 1;
    envelope.payload.nodes = {
        PortableBackupNode{"memory.blank", "Document", " \t ", nullptr, 0, 10, 2},
        PortableBackupNode{"memory.long", "Document", long_label, nullptr, 0, 10, 2},
        PortableBackupNode{"memory.fact.long", "ProfileFact", "Long key", {{"key", std::string(100, 'k')},
                                                                           {"value", "v"}}, 0, 10, 2},
        PortableBackupNode{"memory.gone", "Document", "Back", nullptr, 0, 1767323045006, 2},
        PortableBackupNode{"memory.agent", "Task", "Agent", {{"sourceAgent", "Not An Agent"}}, 0, 10, 2},
        PortableBackupNode{"Not A Memory Id", "Task", "Bad id", nullptr, 0, 10, 2},
        PortableBackupNode{"memory.order", "Task", "Times", nullptr, 20, 10, 2},
    };
    envelope.payload.edges = {
        PortableBackupEdge{derived_edge_id("t", "memory.long", "nowhere"), "t", "memory.long", "nowhere", 7, 0, 1, 1}};
    envelope.counts = PortableBackupCounts{1, 7, 1, 3};
    const std::string path = m_dir->file("hostile.json");
    {
        std::ofstream out(path, std::ios::binary);
        out << encode_portable_backup(envelope).value();
    }

    auto summary = import_portable_backup_file(store, path, m_principal, m_cipher.get());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (PortableBackupImportSummary{3, 0, 4, 1, 0, 0, 3}));

    auto long_record = ledger::read_raw(store.connection(), "memory.long").value();
    ASSERT_TRUE(long_record);
    EXPECT_EQ(long_record->title.size(), 160u);
    auto fact = ledger::read_raw(store.connection(), "memory.fact.long").value();
    ASSERT_TRUE(fact);
    EXPECT_LE(fact->event_id.size(), 128u);
    auto agent = ledger::read_raw(store.connection(), "memory.agent").value();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->provenance.origin_agent_id, "agent.importer");
    auto tombstone = ledger::read_raw(store.connection(), "memory.gone").value();
    ASSERT_TRUE(tombstone);
    EXPECT_TRUE(tombstone->tombstone);
    EXPECT_FALSE(ledger::read_raw(store.connection(), "memory.blank").value());
}

TEST_F(BackupStoreTest, FailurePartWayKeepsEarlierWrites) {
    auto store = open("target.db");
    MemoryRecord sealed = record("memory.sealed", types::MemoryKind::journal, nullptr);
    sealed.field_classification = types::MemoryFieldClassification::sensitive;
    ASSERT_TRUE(store.write_sensitive(sealed, 0, *m_cipher));

    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "1";
    envelope.exported_at = 1;
    envelope.payload.nodes = {PortableBackupNode{"memory.first", "Task", "First", nullptr, 0, 10, 2},
                              PortableBackupNode{"memory.sealed", "Task", "Over", nullptr, 0, 1767323045006, 2},
                              PortableBackupNode{"memory.after", "Task", "After", nullptr, 0, 10, 2}};
    envelope.counts = PortableBackupCounts{0, 3, 0, 0};

    // Without the cipher the sealed record cannot take a new revision.
    auto failed = merge_portable_backup(store, envelope, m_principal, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "a sealed record's new revision requires the field cipher");
    EXPECT_TRUE(ledger::read_raw(store.connection(), "memory.first").value());
    EXPECT_FALSE(ledger::read_raw(store.connection(), "memory.after").value());

    // With it, a second import skips what was written and finishes the rest;
    // the sealed record stays sealed.
    auto finished = merge_portable_backup(store, envelope, m_principal, m_cipher.get());
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, (PortableBackupImportSummary{1, 1, 1, 0, 0, 0, 0}));
    auto over = ledger::read_raw(store.connection(), "memory.sealed").value();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->field_classification, types::MemoryFieldClassification::sensitive);
    EXPECT_EQ(over->revision, 2);
}

TEST_F(BackupStoreTest, ImportFileGateAndSystemErrors) {
    auto store = open("target.db");
    const auto sparse = [&](const std::string& name, off_t size) {
        const std::string path = m_dir->file(name);
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    };
    struct Case {
        std::string name;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"at the limit", sparse("limit.json", 52'428'800), "The selected file is not valid TALIX Node backup JSON."},
        {"one byte over", sparse("over.json", 52'428'801), "TALIX Node backups cannot exceed 50 MB."},
        {"missing", m_dir->file("missing.json"), "No such file or directory"},
        {"folder", m_dir->path().string(), "Is a directory"},
        {"empty", sparse("empty.json", 0), "The selected backup file is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto summary = import_portable_backup_file(store, c.path, m_principal, m_cipher.get());
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), c.error);
    }
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM memory_records"), 0);
}

TEST_F(BackupStoreTest, ExportReplacesOnlyWhenItSucceeds) {
    auto store = open("source.db");
    write(store, record("memory.note.one", types::MemoryKind::journal, nullptr));
    const std::string path = m_dir->file("backup.json");
    std::ofstream(path) << "previous";

    auto no_path = export_portable_backup_file(store, "", "1", EXPORT_TIME);
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error(), "Choose a destination for the TALIX Node backup.");

    auto blank = export_portable_backup_file(store, path, " ", EXPORT_TIME);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "The backup is missing its app version.");
    EXPECT_EQ(read_file(path), "previous");

    auto missing_folder = export_portable_backup_file(store, m_dir->file("nowhere/backup.json"), "1", EXPORT_TIME);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory");

    ASSERT_TRUE(store.connection().execute("UPDATE memory_records SET updated_at = 'yesterday'"));
    auto bad_time = export_portable_backup_file(store, path, "1", EXPORT_TIME);
    ASSERT_FALSE(bad_time);
    EXPECT_EQ(bad_time.error(), "TALIX Node contains an invalid timestamp.");
    EXPECT_EQ(read_file(path), "previous");

    ASSERT_TRUE(store.connection().execute("UPDATE memory_records SET updated_at = '2025-05-01T10:00:00Z'"));
    auto replaced = export_portable_backup_file(store, path, "1", EXPORT_TIME);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(decode_portable_backup(read_file(path)));
    // Nothing staged is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir->path())) ++files;
    EXPECT_EQ(files, 4u);  // the database, its WAL and shared memory, the backup
}

// The file work runs outside the account session, which is taken again
// only before the rename: a refusal then keeps the previous backup and
// leaves nothing staged beside it.
TEST_F(BackupStoreTest, ARefusalBeforePublishingKeepsThePreviousBackup) {
    auto store = open("source.db");
    write(store, record("memory.note.one", types::MemoryKind::journal, nullptr));
    const std::string path = m_dir->file("backup.json");
    std::ofstream(path) << "previous";
    const auto encoded = encode_portable_backup_for_export(store, "1", EXPORT_TIME);
    ASSERT_TRUE(encoded) << encoded.error();

    bool asked = false;
    auto refused = write_portable_backup_file(path, *encoded, [&]() -> Result<void> {
        asked = true;
        // Staged and synced by now, not yet in place.
        EXPECT_EQ(read_file(path), "previous");
        return fail("Account changed before the TALIX Node backup was written.");
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.error(), "Account changed before the TALIX Node backup was written.");
    EXPECT_EQ(read_file(path), "previous");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir->path())) ++files;
    EXPECT_EQ(files, 4u);

    auto written = write_portable_backup_file(path, *encoded, [] { return Result<void>{}; });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->size_bytes, encoded->bytes.size());
    EXPECT_EQ(read_file(path), encoded->bytes);
}

// Regression: a destination folder, as the interface sends it, was taken for
// the file's own path, and the rename over the folder failed.
TEST_F(BackupStoreTest, ExportIntoAFolderWritesTheNamedFileThere) {
    auto store = open("source.db");
    write(store, record("memory.note.one", types::MemoryKind::journal, nullptr));
    std::filesystem::create_directories(m_dir->path() / "folder");
    std::filesystem::create_directories(m_dir->path() / "with space");
    std::ofstream(m_dir->file("with space/talix-node-backup.json")) << "previous";
    std::filesystem::create_directory_symlink(m_dir->path() / "folder", m_dir->path() / "link");
    struct Case {
        const char* name;
        std::string destination;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a folder", m_dir->file("folder"), m_dir->file("folder/talix-node-backup.json")},
        {"a folder with a trailing slash", m_dir->file("folder") + "/", m_dir->file("folder/talix-node-backup.json")},
        {"a folder holding an earlier backup", m_dir->file("with space"),
         m_dir->file("with space/talix-node-backup.json")},
        {"a link to a folder", m_dir->file("link"), m_dir->file("link/talix-node-backup.json")},
        {"a file path", m_dir->file("folder/named.json"), m_dir->file("folder/named.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exported = export_portable_backup_file(store, c.destination, "1", EXPORT_TIME);
        ASSERT_TRUE(exported) << exported.error();
        EXPECT_EQ(std::filesystem::path(exported->path).lexically_normal(),
                  std::filesystem::path(c.written).lexically_normal());
        EXPECT_EQ(exported->file_name, std::filesystem::path(c.written).filename().string());
        EXPECT_TRUE(std::filesystem::is_regular_file(c.written));
        EXPECT_EQ(exported->size_bytes, std::filesystem::file_size(c.written));
        auto decoded = decode_portable_backup(read_file(c.written));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->counts.node_count, 1u);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir->path() / "link"));
    std::size_t in_folder = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir->path() / "folder")) ++in_folder;
    EXPECT_EQ(in_folder, 2u);  // the backup and named.json, nothing staged left
}

TEST_F(BackupStoreTest, KilledExportLeavesThePreviousFileWhole) {
    {
        auto store = open("source.db");
        write(store, record("memory.note.one", types::MemoryKind::journal, nullptr));
    }
    const std::string path = m_dir->file("backup.json");
    std::ofstream(path) << "previous";
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_BACKUP_EXPORT_HELPER), m_dir->file("source.db"), path},
        "backup.export.staged", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(read_file(path), "previous");

    // The helper runs to its end without the failpoint and replaces the file.
    auto finished = talix::test::run_command(
        {talix::test::in_build_tree(TALIX_BACKUP_EXPORT_HELPER), m_dir->file("source.db"), path});
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, 0) << finished->output;
    EXPECT_TRUE(decode_portable_backup(read_file(path)));
}

TEST(BackupTaggedPayload, Table) {
    struct Case {
        const char* name;
        json::Value payload;
        bool profile_fact;
        json::Value expected;
    };
    const std::vector<Case> cases = {
        {"text", "hello", false, {{"value", "hello"}, {"importProvenance", "import"}}},
        {"null", nullptr, false, {{"value", nullptr}, {"importProvenance", "import"}}},
        {"array", json::Value::array({1, 2}), false, {{"value", {1, 2}}, {"importProvenance", "import"}}},
        {"fact manual",
         {{"provenance", "manual"}},
         true,
         {{"provenance", "manual"}, {"originalProvenance", "manual"}, {"importProvenance", "import"}}},
        {"fact import", {{"provenance", "import"}}, true, {{"provenance", "import"}, {"importProvenance", "import"}}},
        {"fact blank", {{"provenance", "  "}}, true, {{"provenance", "import"}, {"importProvenance", "import"}}},
        {"not a fact keeps provenance",
         {{"provenance", "manual"}, {"importProvenance", "x"}},
         false,
         {{"provenance", "manual"}, {"importProvenance", "import"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tagged_import_payload(c.payload, c.profile_fact), c.expected);
    }
}

}  // namespace merge_test
}  // namespace talix::memory::backup

namespace talix::memory::backup {
namespace merge_test {

TEST(BackupNodeTypes, FromDataTypeOrKind) {
    struct Case {
        const char* name;
        types::MemoryKind kind;
        json::Value data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Tool_Run", types::MemoryKind::journal, {{"type", "Tool_Run"}}, "ToolRun"},
        {"MEETING notes", types::MemoryKind::journal, {{"type", "MEETING notes"}}, "Meeting notes"},
        {"2fa", types::MemoryKind::journal, {{"type", "2fa"}}, "2fa"},
        {"doc", types::MemoryKind::task, {{"type", "DOC"}}, "Document"},
        {"work_order", types::MemoryKind::task, {{"type", "work_order"}}, "WorkOrder"},
        {"profile_fact", types::MemoryKind::journal, {{"type", "Profile_Fact"}}, "ProfileFact"},
        {"credentialref", types::MemoryKind::asset, {{"type", "credentialRef"}}, "CredentialRef"},
        {"reference_asset", types::MemoryKind::asset, {{"type", "reference_asset"}}, "ReferenceAsset"},
        {"fact typed fact", types::MemoryKind::fact, {{"type", "fact"}}, "Fact"},
        {"empty type", types::MemoryKind::thread, {{"type", ""}}, "Conversation"},
        {"numeric type", types::MemoryKind::relationship, {{"type", 3}}, "Person"},
        {"blank type", types::MemoryKind::entity, {{"type", "  "}}, "  "},
        {"no data", types::MemoryKind::entity, nullptr, "ReferenceAsset"},
        {"array data", types::MemoryKind::fact, json::Value::array({1}), "ProfileFact"},
        {"preference", types::MemoryKind::preference, json::Value::object(), "Preference"},
        {"project", types::MemoryKind::project, json::Value::object(), "Project"},
        {"decision", types::MemoryKind::decision, json::Value::object(), "Decision"},
        {"blocker", types::MemoryKind::blocker, json::Value::object(), "Blocker"},
        {"task", types::MemoryKind::task, json::Value::object(), "Task"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portable_node_type(record("memory.x", c.kind, c.data)), c.expected);
    }
}

// The backup labels nodes and keys facts with node memory's own text rules.
TEST(BackupNodeTexts, SafeTextAndFactKeys) {
    using node::safe_memory_key;
    using node::safe_memory_text;
    EXPECT_EQ(safe_memory_text("  a \t\n b  ", 160), "a b");
    EXPECT_EQ(safe_memory_text("alpha beta gamma", 12), "alpha beta\u2026");
    EXPECT_EQ(safe_memory_text("sk-live-abcdefghijklmnop", 160).find("abcdefghijklmnop"), std::string::npos);

    EXPECT_EQ(safe_memory_key(" Favourite Colour "), "favourite_colour");
    EXPECT_EQ(safe_memory_key("--A.b--"), "a_b");
    EXPECT_EQ(safe_memory_key("!!!"), "");
    EXPECT_EQ(safe_memory_key(std::string(100, 'k')), std::string(64, 'k'));

    const std::string long_id = node::profile_fact_event_id(std::string(64, 'k'), "v", 1);
    EXPECT_TRUE(types::validate_continuity_id("eventId", long_id));
    EXPECT_NE(node::profile_fact_event_id("name", "Sam", 1), node::profile_fact_event_id("name", "Sam", 3));
    EXPECT_EQ(node::profile_fact_event_id("name", "Sam", 1), node::profile_fact_event_id("name", "Sam", 1));
}

// A restored name was marked "import", which the card's scope rule refuses
// for a preferred name, and saying the name again was a duplicate: after a
// restore the assistant forgot the user's name.
TEST_F(BackupStoreTest, ARestoredNameIsUsedAndSayingItAgainMakesItTheUsersOwn) {
    const auto fixed_clock = [] { return node::parse_rfc3339("2026-03-01T12:00:00Z").value(); };
    const auto say = [](ledger::MemoryStore& store, std::string text, std::string message_id) {
        auto result = store.capture_node_memory(
            node::NodeCaptureInput{.account_principal_id = "account.42",
                                   .origin_device_id = "device.desk",
                                   .runtime_id = "runtime.desk",
                                   .agent_id = "velmarr",
                                   .conversation_id = "conv-1",
                                   .source_kind = "talix_desktop.velmarr.user_message",
                                   .text = std::move(text),
                                   .labels = {},
                                   .created_at = "2026-03-01T11:00:00.000Z",
                                   .message_id = std::move(message_id),
                                   .project_id = std::nullopt},
            nullptr);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(node::NodeCaptureResult{});
    };
    const auto card_of = [](ledger::MemoryStore& store) {
        node::ContextCardRequest request;
        request.agent_id = "velmarr";
        request.conversation_id = "conv-2";
        request.query = "What is my name?";
        request.occurred_at = "2026-03-01T12:30:00Z";
        auto built = store.build_context_card(request);
        EXPECT_TRUE(built) << built.error();
        return built ? built->card : std::string();
    };
    const std::string path = m_dir->file("backup.json");
    {
        auto source = open("source.db");
        source.set_node_clock(fixed_clock);
        EXPECT_EQ(say(source, "Call me Sam", "msg-1").status, node::NodeCaptureStatus::Captured);
        EXPECT_NE(card_of(source).find("Preferred name: Sam"), std::string::npos);
        ASSERT_TRUE(export_portable_backup_file(source, path, "1.0.0", EXPORT_TIME));
    }
    auto target = open("target.db");
    target.set_node_clock(fixed_clock);
    auto imported = import_portable_backup_file(target, path, m_principal, m_cipher.get());
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->nodes_added, 1u);
    auto restored = ledger::read_raw(target.connection(), "profile_fact:preferred_name").value().value();
    EXPECT_EQ(restored.data["provenance"], "user_stated");
    EXPECT_EQ(restored.data["importProvenance"], "import");
    EXPECT_NE(card_of(target).find("Preferred name: Sam"), std::string::npos) << card_of(target);

    // The same name said again updates the restored fact into the user's own
    // statement; said a third time it is the usual duplicate.
    const auto again = say(target, "Call me Sam", "msg-2");
    EXPECT_EQ(again.status, node::NodeCaptureStatus::Captured) << again.reason;
    auto own = ledger::read_raw(target.connection(), "profile_fact:preferred_name").value().value();
    EXPECT_EQ(own.revision, restored.revision + 1);
    EXPECT_FALSE(own.data.contains("importProvenance"));
    EXPECT_EQ(own.data["provenance"], "user_stated");
    EXPECT_EQ(say(target, "Call me Sam", "msg-3").reason, node::capture_reason::DUPLICATE);
}

// A backup from a device whose clock ran ahead pinned its facts against every
// later statement ("older evidence"): items dated more than five minutes after
// the import are skipped and counted.
TEST_F(BackupStoreTest, ItemsDatedInTheFutureAreSkippedWithTheirOwnCount) {
    auto store = open("target.db");
    const std::int64_t now = 1767323045006;
    const std::int64_t minute = 60'000;
    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "1";
    envelope.exported_at = now;
    envelope.payload.nodes = {
        PortableBackupNode{"memory.note.drift", "Document", "Within the drift", "a", now, now + 4 * minute, 2},
        PortableBackupNode{"memory.note.ahead", "Document", "A day ahead", "b", now, now + 24 * 60 * minute, 2},
        PortableBackupNode{"memory.note.born", "Document", "Created ahead", "c", now + 6 * minute, now, 2},
    };
    envelope.payload.edges = {
        PortableBackupEdge{derived_edge_id("links", "memory.note.drift", "memory.note.ahead"), "links",
                           "memory.note.drift", "memory.note.ahead", nullptr, now, now + 10 * minute, 1},
        PortableBackupEdge{derived_edge_id("links", "memory.note.drift", "memory.note.born"), "links",
                           "memory.note.drift", "memory.note.born", nullptr, now, now, 1},
    };
    envelope.counts = PortableBackupCounts{0, 3, 2, 0};

    auto summary = merge_portable_backup(store, envelope, m_principal, m_cipher.get(), now);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (PortableBackupImportSummary{1, 0, 2, 1, 0, 1, 0, 3}));
    EXPECT_TRUE(ledger::read_raw(store.connection(), "memory.note.drift").value());
    EXPECT_FALSE(ledger::read_raw(store.connection(), "memory.note.ahead").value());
    EXPECT_FALSE(ledger::read_raw(store.connection(), "memory.note.born").value());
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM memory_node_edges"), 1);
    const std::string reply = dispatcher::write_text(*summary).value();
    EXPECT_NE(reply.find(R"("futureDatedSkippedCount":3)"), std::string::npos) << reply;
}

// Export wrote a record's title and data but not its body, tags or links, so
// a restored note's body became its title.
TEST_F(BackupStoreTest, ANoteKeepsItsBodyTagsAndLinksThroughExportAndImport) {
    const std::string path = m_dir->file("backup.json");
    const std::string body = "# Trip\n\nPack the *blue* tent.\n\n- stove\n- maps";
    {
        auto source = open("source.db");
        auto note = record("memory.note.trip", types::MemoryKind::journal, json::Value{{"type", "document"}});
        note.title = "Trip plan";
        note.markdown = body;
        note.tags = {"camping", "summer"};
        note.links = {"memory.person.ann"};
        write(source, std::move(note));
        ASSERT_TRUE(export_portable_backup_file(source, path, "1.0.0", EXPORT_TIME));
    }
    auto decoded = decode_portable_backup(read_file(path)).value();
    ASSERT_EQ(decoded.payload.nodes.size(), 1u);
    EXPECT_EQ(decoded.payload.nodes[0].body, body);

    auto target = open("target.db");
    ASSERT_TRUE(import_portable_backup_file(target, path, m_principal, m_cipher.get()));
    auto restored = ledger::read_raw(target.connection(), "memory.note.trip").value().value();
    EXPECT_EQ(restored.title, "Trip plan");
    EXPECT_EQ(restored.markdown, body);
    EXPECT_EQ(restored.tags,
              (std::vector<std::string>{"camping", "portable-backup-import", "summer", "talix-node"}));
    EXPECT_EQ(restored.links, (std::vector<std::string>{"memory.person.ann"}));

    // A file written before the body was carried keeps today's reading: the
    // body falls back to the label.
    auto old_form = decoded;
    old_form.payload.nodes[0].body.reset();
    old_form.payload.nodes[0].tags.reset();
    old_form.payload.nodes[0].links.reset();
    old_form.payload.nodes[0].node_id = "memory.note.old";
    auto older = open("older.db");
    ASSERT_TRUE(merge_portable_backup(older, old_form, m_principal, m_cipher.get()));
    auto fallback = ledger::read_raw(older.connection(), "memory.note.old").value().value();
    EXPECT_EQ(fallback.markdown, "Trip plan");
    EXPECT_TRUE(fallback.links.empty());
}

// Export had no size limit while the import refuses files over 50 MB: such a
// backup is now refused at export, with the size and the limit, before any
// file is written.
TEST_F(BackupStoreTest, ABackupTheImportWouldRefuseIsRefusedAtExport) {
    auto store = open("source.db");
    const std::string chunk(1'000'000, 'x');
    for (int i = 0; i < 54; ++i) {
        write(store, record("memory.big." + std::to_string(i), types::MemoryKind::journal,
                            json::Value{{"blob", chunk}}));
    }
    const std::string path = m_dir->file("backup.json");
    auto exported = export_portable_backup_file(store, path, "1.0.0", EXPORT_TIME);
    ASSERT_FALSE(exported);
    EXPECT_NE(exported.error().find("51."), std::string::npos) << exported.error();
    EXPECT_NE(exported.error().find("50 MB"), std::string::npos) << exported.error();
    EXPECT_FALSE(std::filesystem::exists(path));
    for (const auto& entry : std::filesystem::directory_iterator(m_dir->path())) {
        EXPECT_EQ(entry.path().filename().string().find("backup.json"), std::string::npos) << entry.path();
    }
}

}  // namespace merge_test
}  // namespace talix::memory::backup
