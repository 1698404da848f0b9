// Two-account workspaces for the transfer tests: the workspace database made
// by the artifact and plan schema code (the catalog's tables as the catalog
// declares them), and each account's memory ledger made by the real memory
// store, with helpers to seed and count rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "artifacts/migrations.h"
#include "artifacts/record.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/store.h"
#include "memory/wiki/store.h"
#include "plans/store.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::account_transfer::transfer_fixture {

inline constexpr std::string_view SOURCE = "account.101";
inline constexpr std::string_view DESTINATION = "account.202";

inline constexpr std::string_view CATALOG_TABLES = R"sql(
CREATE TABLE skill_packages (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, title TEXT NOT NULL,
  description TEXT NOT NULL, source_kind TEXT NOT NULL, source_url TEXT, pinned_commit TEXT, license TEXT,
  publisher TEXT, trust_state TEXT NOT NULL, active_digest TEXT, revision INTEGER NOT NULL,
  PRIMARY KEY (owner_account_ref, skill_id));
CREATE TABLE skill_versions (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, digest TEXT NOT NULL,
  manifest_json TEXT NOT NULL, state TEXT NOT NULL, reviewed_at TEXT, created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, skill_id, digest));
CREATE TABLE skill_sensitivity (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, digest TEXT NOT NULL,
  sensitive INTEGER NOT NULL, PRIMARY KEY (owner_account_ref, skill_id, digest));
CREATE TABLE skill_id_sensitivity (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL,
  sensitive INTEGER NOT NULL, PRIMARY KEY (owner_account_ref, skill_id));
CREATE TABLE rule_sets (owner_account_ref TEXT NOT NULL, rule_id TEXT NOT NULL, title TEXT NOT NULL,
  scope TEXT NOT NULL, project_id TEXT, source_pointer TEXT NOT NULL, priority INTEGER NOT NULL,
  active_digest TEXT, revision INTEGER NOT NULL, PRIMARY KEY (owner_account_ref, rule_id));
CREATE TABLE rule_versions (owner_account_ref TEXT NOT NULL, rule_id TEXT NOT NULL, digest TEXT NOT NULL,
  manifest_json TEXT NOT NULL, state TEXT NOT NULL, PRIMARY KEY (owner_account_ref, rule_id, digest));
)sql";

class TwoAccountWorkspace {
public:
    std::filesystem::path root;
    std::optional<talix::test::TempDir> dir;

    void create() {
        auto made = talix::test::TempDir::create("talix-transfer");
        ASSERT_TRUE(made) << made.error();
        dir.emplace(std::move(*made));
        root = dir->path() / "workspace";
        std::filesystem::create_directories(root / "system");
        auto db = storage::Connection::open(database().string());
        ASSERT_TRUE(db) << db.error();
        auto artifacts_made = artifacts::migrations::apply(*db);
        ASSERT_TRUE(artifacts_made) << artifacts_made.error();
        auto plans_made = plans::ensure_plans_table(*db);
        ASSERT_TRUE(plans_made) << plans_made.error();
        auto catalog = db->exec(CATALOG_TABLES);
        ASSERT_TRUE(catalog) << catalog.error();
    }

    std::filesystem::path database() const { return root / "system" / "talix.db"; }
    std::filesystem::path ledger(std::string_view account) const {
        return migrate::ledger_database(root, account);
    }

    // The account's ledger as the memory store makes it, wiki tables included.
    memory::ledger::MemoryStore open_ledger(std::string_view account) {
        std::filesystem::create_directories(ledger(account).parent_path());
        auto store = memory::ledger::MemoryStore::open(ledger(account).string());
        EXPECT_TRUE(store) << store.error();
        auto wiki = memory::wiki::ensure_schema(store->connection());
        EXPECT_TRUE(wiki) << wiki.error();
        return std::move(*store);
    }
    void make_ledgers() {
        open_ledger(SOURCE);
        open_ledger(DESTINATION);
    }

    void exec(const std::filesystem::path& db_path, std::string_view sql) {
        auto db = storage::Connection::open(db_path.string(), {storage::OpenMode::ReadWrite, false});
        ASSERT_TRUE(db) << db.error();
        auto done = db->exec(sql);
        ASSERT_TRUE(done) << done.error() << "\n" << sql;
    }
    void exec(std::string_view sql) { exec(database(), sql); }

    // Through the sqlite3 program: values our wrapper cannot plant (NaN).
    void sqlite3(const std::filesystem::path& db_path, const std::string& sql) {
        auto out = talix::test::run_checked({"sqlite3", db_path.string(), sql});
        ASSERT_TRUE(out) << out.error();
    }

    std::int64_t count(const std::filesystem::path& db_path, const std::string& sql) {
        auto db = storage::Connection::open(db_path.string(), {storage::OpenMode::ReadOnly, false});
        if (!db) return -1;
        auto n = db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        return n && *n ? **n : -1;
    }
    std::int64_t count(const std::string& sql) { return count(database(), sql); }

    std::string text(const std::string& sql) { return text(database(), sql); }
    std::string text(const std::filesystem::path& db_path, const std::string& sql) {
        auto db = storage::Connection::open(db_path.string(), {storage::OpenMode::ReadOnly, false});
        if (!db) return "<" + db.error() + ">";
        auto t = db->query_one(sql, [](const storage::Statement& r) { return r.column_text(0); });
        return t && *t ? **t : "<none>";
    }

    migrate::Ctx ctx(const migrate::CipherProvider& ciphers, std::uint64_t page_size = 500) const {
        migrate::Ctx out;
        out.workspace = root;
        out.source = std::string(SOURCE);
        out.destination = std::string(DESTINATION);
        out.source_name = "Work";
        out.ciphers = &ciphers;
        out.page_size = page_size;
        out.transfer_id = "transfer-1";
        return out;
    }

    // An artifact row whose content hash is the store's own.
    void add_artifact(std::string_view owner, std::string_view id, std::string_view title,
                      std::optional<std::string_view> blob = std::nullopt) {
        artifacts::ArtifactRecord record;
        record.artifact_id = std::string(id);
        record.owner_account_ref = std::string(owner);
        record.kind = artifacts::ArtifactKind::generated_artifact;
        record.title = std::string(title);
        record.tags = {"a"};
        record.provenance.source_kind = "chat";
        if (blob) record.blob_id = std::string(*blob);
        auto hash = artifacts::record_hash(record);
        ASSERT_TRUE(hash) << hash.error();
        auto db = storage::Connection::open(database().string(), {storage::OpenMode::ReadWrite, false});
        ASSERT_TRUE(db) << db.error();
        auto done = db->execute(
            "INSERT INTO artifact_records (owner_account_ref, artifact_id, kind, title, project_id, tags_json, "
            "document_type, blocks_json, provenance_json, authoring_agent_id, local_path, blob_id, content_hash, "
            "revision, tombstone, conflict_state, created_at, updated_at) VALUES (?, ?, '\"generatedArtifact\"', ?, "
            "NULL, '[\"a\"]', NULL, '[]', '{\"sourceKind\":\"chat\",\"sourceMessageIds\":[],\"metadata\":null}', "
            "NULL, NULL, ?, ?, 1, 0, 'clean', 't0', 't0')",
            std::string(owner), std::string(id), std::string(title), blob ? std::optional<std::string>(std::string(*blob)) : std::nullopt,
            *hash);
        ASSERT_TRUE(done) << done.error();
    }
};

// A plain memory record as the store keeps it, with its own id, event,
// title and links.
inline memory::types::MemoryRecord memory_record(std::string id, std::string title, std::vector<std::string> links = {}) {
    auto out = dispatcher::read_text<memory::types::MemoryRecord>(
        R"({"memoryId":"m","kind":"fact","title":"t","markdown":"body","data":{"k":"v"},)"
        R"("fieldClassification":"standard","tags":["x"],"links":[],"projectId":null,"threadId":null,)"
        R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":"account.42","originAgentId":"agent.writer","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},"confidence":0.5,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":1,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":0,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"e","contentHash":"",)"
        R"("createdAt":"2025-05-01T10:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(out) << out.error();
    memory::types::MemoryRecord r = out.value_or(memory::types::MemoryRecord{});
    r.memory_id = id;
    r.event_id = "event." + id;
    r.title = std::move(title);
    r.links = std::move(links);
    return r;
}

// The account's memory field key, made on first use.
inline std::shared_ptr<const memory::cipher::MemoryFieldCipher> account_key(std::string_view account) {
    auto made = memory::cipher::load_or_create(account);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
}

// Writes the record to the ledger, sealed when a cipher is given, and checks
// that the store applied it.
inline void write_memory(memory::ledger::MemoryStore& store, memory::types::MemoryRecord r,
                         const memory::cipher::MemoryFieldCipher* cipher = nullptr) {
    auto written = cipher ? store.write_sensitive(std::move(r), std::nullopt, *cipher)
                          : store.write(std::move(r), std::nullopt);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(written->applied);
}

}  // namespace talix::account_transfer::transfer_fixture
