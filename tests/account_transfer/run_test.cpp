// Transfer runs on real two-account workspaces: dry run, apply and check of
// the plan tables, re-keying on collisions, refusals that write nothing, a
// page that fails part-way and its resume, pages of one row, and a writer of
// another process holding the database.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "account_transfer/journal.h"
#include "account_transfer/rollback.h"
#include "account_transfer/run.h"
#include "account_transfer/transform.h"
#include "fixture.h"
#include "memory/cipher/key_store.h"
#include "support/child_process.h"
#include "support/keyring_suite.h"

namespace talix::account_transfer::migrate {
namespace run_test {

using transfer_fixture::DESTINATION;
using transfer_fixture::SOURCE;

// The source's Default Wiki holds an item, so every run needs both accounts'
// memory keys: real ones, in a private keyring.
class TransferRun : public talix::test::KeyringSuite {
protected:
    transfer_fixture::TwoAccountWorkspace ws;
    KeyringCiphers ciphers;

    void SetUp() override {
        require_keyring();
        if (HasFatalFailure()) return;
        for (std::string_view account : {SOURCE, DESTINATION}) {
            auto key = memory::cipher::load_or_create(account);
            ASSERT_TRUE(key) << key.error();
        }
        ws.create();
        if (HasFatalFailure()) return;
        ws.make_ledgers();
    }

    void seed() {
        ws.exec(
            "INSERT INTO plans VALUES ('account.101', 'plan-a', '{\"id\":\"plan-a\",\"title\":\"Garden\"}', 1);"
            "INSERT INTO plans VALUES ('account.101', 'plan-b', '{\"title\":\"No id key\"}', 2);"
            "INSERT INTO skill_packages VALUES ('account.101', 'skill.one', 'Skill', 'd', 'agent', NULL, NULL, NULL,"
            " NULL, 'approved', 'dg1', 3);"
            "INSERT INTO skill_versions VALUES ('account.101', 'skill.one', 'dg1', '{}', 'approved', 't', 't');"
            "INSERT INTO rule_sets VALUES ('account.101', 'rule.one', 'Rule', 'global', NULL, 'p', 5, 'rd', 1);"
            "INSERT INTO rule_versions VALUES ('account.101', 'rule.one', 'rd', '{}', 'approved');");
        ws.add_artifact(SOURCE, "art-1", "Report");
        ws.add_artifact(SOURCE, "art-blob", "Photo", "blob-1");
        // A record the phone sent: its text sealed under the source account.
        ws.add_artifact(SOURCE, "art-phone", "Phone sketch");
        ws.exec("UPDATE artifact_records SET title = 'talix-field:v3:sealed', provenance_json = "
                "'talix-field:v3:sealed' WHERE artifact_id = 'art-phone'");
        ws.exec(ws.ledger(SOURCE),
                "INSERT INTO session_sources VALUES ('codex', '/r', 't', 'owner', 'attached', NULL, NULL);"
                "INSERT INTO memory_node_events (event_id, event_type, agent_id, payload_json, created_at) VALUES"
                " ('ev-1', 'note', 'ruvek', '{}', 't');"
                "INSERT INTO wiki_items VALUES ('account.101', 'item-1', 'page', 'Home', 'b', 1, 'ver-1', 't', 0, '[]');"
                "INSERT INTO wiki_item_versions VALUES ('account.101', 'item-1', 'ver-1', 1, 'page', 'Home', 'b', 0,"
                " '[]', 't');");
    }

    Journal journal(const Ctx& ctx, std::string_view name = "transfer-1.jsonl") {
        auto fingerprint = source_fingerprint(ctx);
        EXPECT_TRUE(fingerprint) << fingerprint.error();
        auto opened = Journal::open(ws.dir->path() / std::string(name), "transfer-1", ctx, fingerprint.value_or(""));
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*opened);
    }

    std::int64_t destination_rows() {
        std::int64_t total = 0;
        for (const char* table : {"plans", "skill_packages", "skill_versions", "rule_sets", "rule_versions",
                                  "artifact_records", "artifact_revisions", "artifact_conflicts"})
            total += ws.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE owner_account_ref = 'account.202'");
        for (const char* table : {"session_sources", "session_seals", "memory_node_events", "wiki_items",
                                  "wiki_item_versions"})
            total += ws.count(ws.ledger(DESTINATION), std::string("SELECT COUNT(*) FROM ") + table);
        return total;
    }
};

TEST_F(TransferRun, DryRunApplyCheckAndARepeatedApply) {
    seed();
    const Ctx ctx = ws.ctx(ciphers);
    const auto dry = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    const auto again = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(dry->plan_hash, again->plan_hash);
    EXPECT_EQ(destination_rows(), 0);
    ASSERT_EQ(dry->tables.size(), 19u);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(dry->tables[i].table, specs()[i].table);
    EXPECT_EQ(dry->table("plans")->inserted, 2);
    EXPECT_EQ(dry->table("artifact_records")->inserted, 1);
    EXPECT_EQ(dry->table("artifact_records")->deferred, 2);
    EXPECT_EQ(dry->table("wiki_item_versions")->inserted, 1);
    EXPECT_TRUE(dry->id_moves.empty());

    const Journal j = journal(ctx);
    const auto applied = apply(ctx, j);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->mode, Mode::Apply);
    EXPECT_EQ(destination_rows(), 11);
    // Owner rewritten, origin stamped, review states reset, source untouched.
    EXPECT_EQ(ws.text("SELECT plan_json FROM plans WHERE owner_account_ref='account.202' AND id='plan-a'"),
              R"({"id":"plan-a","title":"Garden","transferredFrom":{"account":"account.101","id":"plan-a","name":"Work","table":"plans"}})");
    EXPECT_EQ(ws.text("SELECT trust_state || '/' || IFNULL(active_digest, 'null') FROM skill_packages WHERE owner_account_ref='account.202'"),
              "pending/null");
    EXPECT_EQ(ws.text("SELECT state FROM skill_versions WHERE owner_account_ref='account.202'"), "pending");
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM plans WHERE owner_account_ref='account.101'"), 2);
    // The moved artifact carries the hash the store computes for its new form.
    auto moved = ws.text("SELECT provenance_json FROM artifact_records WHERE owner_account_ref='account.202'");
    EXPECT_NE(moved.find("transferredFrom"), std::string::npos) << moved;
    // "transferredFrom" is outside the hashed provenance fields: same hash.
    EXPECT_EQ(ws.text("SELECT content_hash FROM artifact_records WHERE owner_account_ref='account.202'"),
              ws.text("SELECT content_hash FROM artifact_records WHERE owner_account_ref='account.101' AND artifact_id='art-1'"));
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM artifact_records WHERE owner_account_ref='account.202' AND artifact_id='art-blob'"), 0);
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM artifact_records WHERE owner_account_ref='account.202' AND "
                       "artifact_id LIKE 'art-phone%'"),
              0);

    const auto second = apply(ctx, j);
    ASSERT_TRUE(second) << second.error();
    for (std::size_t i = 0; i < 15; ++i) {
        const auto& t = second->tables[i];
        SCOPED_TRACE(t.table);
        EXPECT_EQ(t.inserted, 0);
        EXPECT_EQ(t.already_present, t.source_rows);
        EXPECT_EQ(t.source_hash, t.dest_hash);
    }

    auto check = run(ctx, Mode::Check, nullptr);
    ASSERT_TRUE(check) << check.error();
    for (const auto& t : check->tables) EXPECT_EQ(t.missing, 0) << t.table;
    ws.exec("DELETE FROM plans WHERE owner_account_ref='account.202' AND id='plan-b'");
    check = run(ctx, Mode::Check, nullptr);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->table("plans")->missing, 1);
    EXPECT_NE(check->table("plans")->source_hash, check->table("plans")->dest_hash);
}

TEST_F(TransferRun, CollidingIdsAreReKeyedAndIdenticalRowsCountAsPresent) {
    seed();
    // A different plan under the same id, a different wiki item under the
    // same id (its version follows), and the identical skill version.
    ws.exec(
        "INSERT INTO plans VALUES ('account.202', 'plan-a', '{\"id\":\"plan-a\",\"title\":\"Other\"}', 9);"
        "INSERT INTO skill_packages VALUES ('account.202', 'skill.one', 'Skill', 'd', 'agent', NULL, NULL, NULL,"
        " NULL, 'approved', 'dg1', 3);"
        "INSERT INTO rule_sets VALUES ('account.202', 'rule.one', 'Rule', 'global', NULL, 'p', 6, NULL, 1);");
    ws.exec(ws.ledger(DESTINATION),
            "INSERT INTO wiki_items VALUES ('account.202', 'item-1', 'page', 'Mine', 'x', 1, 'ver-9', 't', 0, '[]');");
    ws.add_artifact(DESTINATION, "art-1", "Theirs");
    const Ctx ctx = ws.ctx(ciphers);
    const auto dry = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    std::vector<std::string> domains;
    for (const auto& move : dry->id_moves) domains.push_back(move.domain);
    EXPECT_EQ(domains, (std::vector<std::string>{"WikiItem", "WikiVersion", "Plan", "Rule", "Artifact"}));
    const std::string new_plan = derive_id(SOURCE, Dom::Plan, "plan-a");
    EXPECT_EQ(dry->id_moves[2], (IdMove{"Plan", "plan-a", new_plan}));
    EXPECT_EQ(dry->table("skill_packages")->already_present, 1);

    const Journal j = journal(ctx);
    const auto applied = apply(ctx, j);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->table("plans")->rekeyed, 1);
    EXPECT_EQ(ws.text("SELECT plan_json FROM plans WHERE id='" + new_plan + "'"),
              R"({"id":")" + new_plan +
                  R"j(","title":"Garden (from Work)","transferredFrom":{"account":"account.101","id":"plan-a","name":"Work","table":"plans"}})j");
    EXPECT_EQ(ws.text("SELECT title FROM rule_sets WHERE owner_account_ref='account.202' AND rule_id='" +
                      derive_id(SOURCE, Dom::Rule, "rule.one") + "'"),
              "Rule (from Work)");
    EXPECT_EQ(ws.count(ws.ledger(DESTINATION), "SELECT COUNT(*) FROM wiki_item_versions WHERE item_id = '" +
                                                   derive_id(SOURCE, Dom::WikiItem, "item-1") + "'"),
              1);
    // The re-keyed artifact's labelled title enters its content hash, as
    // the artifact store computes it.
    artifacts::ArtifactRecord expected;
    expected.kind = artifacts::ArtifactKind::generated_artifact;
    expected.title = "Report (from Work)";
    expected.tags = {"a"};
    expected.provenance.source_kind = "chat";
    const std::string new_artifact = derive_id(SOURCE, Dom::Artifact, "art-1");
    EXPECT_EQ(ws.text("SELECT title || ' ' || content_hash FROM artifact_records WHERE artifact_id='" + new_artifact + "'"),
              "Report (from Work) " + artifacts::record_hash(expected).value());
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM artifact_records WHERE owner_account_ref='account.202'"), 2);
    // The other plan is untouched.
    EXPECT_EQ(ws.text("SELECT plan_json FROM plans WHERE owner_account_ref='account.202' AND id='plan-a'"),
              R"({"id":"plan-a","title":"Other"})");
}

// The keyring's keys; the first key asked for also runs `meanwhile`, as
// another writer would after a transfer's plan was made and before its apply
// writes (the dry run asks for the memory keys in between).
class KeysWithAWriterMeanwhile final : public CipherProvider {
public:
    KeysWithAWriterMeanwhile(const CipherProvider& keys, std::function<void()> meanwhile)
        : m_keys(keys), m_meanwhile(std::move(meanwhile)) {}
    Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> cipher(std::string_view account_ref) const override {
        if (m_meanwhile) std::exchange(m_meanwhile, {})();
        return m_keys.cipher(account_ref);
    }

private:
    const CipherProvider& m_keys;
    mutable std::function<void()> m_meanwhile;
};

// A row the plan did not see must be planned for: written from the dry run's
// plan, the apply would meet a different row under an id it did not re-key.
TEST_F(TransferRun, ARowWrittenBetweenThePlanAndTheApplyIsPlannedFor) {
    struct Case {
        const char* name;
        std::function<void(transfer_fixture::TwoAccountWorkspace&)> write;
        const char* table;
        Dom dom;
        const char* id;
    };
    const std::vector<Case> cases = {
        {"workspace",
         [](auto& w) {
             w.exec("INSERT INTO plans VALUES ('account.202', 'plan-a', '{\"id\":\"plan-a\",\"title\":\"Other\"}', 9)");
         },
         "plans", Dom::Plan, "plan-a"},
        {"destination ledger",
         [](auto& w) {
             w.exec(w.ledger(DESTINATION), "INSERT INTO wiki_items VALUES ('account.202', 'item-1', 'page', 'Mine', 'x',"
                                           " 1, 'ver-9', 't', 0, '[]')");
         },
         "wiki_items", Dom::WikiItem, "item-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws.create();
        ws.make_ledgers();
        seed();
        const KeysWithAWriterMeanwhile keys(ciphers, [&] { c.write(ws); });
        const Ctx ctx = ws.ctx(keys);
        const Journal j = journal(ctx);
        const auto applied = apply(ctx, j);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(applied->table(c.table)->rekeyed, 1);
        const IdMove move{std::string(dom_name(c.dom)), c.id, derive_id(SOURCE, c.dom, c.id)};
        EXPECT_NE(std::find(applied->id_moves.begin(), applied->id_moves.end(), move), applied->id_moves.end());
    }
}

TEST_F(TransferRun, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(transfer_fixture::TwoAccountWorkspace&, Ctx&)> arrange;
        std::string error;
    };
    const std::string missing_ledger_folder =
        "The source memory ledger is missing its database file (";
    const std::vector<Case> cases = {
        {"bad source reference", [](auto&, Ctx& c) { c.source = "account.01"; },
         "account authority reference is not canonical"},
        {"reference out of range", [](auto&, Ctx& c) { c.destination = "account.9223372036854775808"; },
         "account authority reference is outside the supported range"},
        {"equal accounts", [](auto&, Ctx& c) { c.destination = c.source; }, "Source and destination accounts must differ"},
        {"ledger folder without its file",
         [](auto& w, Ctx&) { std::filesystem::remove(w.ledger(SOURCE)); }, missing_ledger_folder},
        {"no destination ledger",
         [](auto& w, Ctx&) { std::filesystem::remove_all(w.ledger(DESTINATION).parent_path()); },
         "The destination memory store does not exist yet; sign in to the destination account first"},
        {"destination lacks a table",
         [](auto& w, Ctx&) { w.exec(w.ledger(DESTINATION), "DROP TABLE session_seals"); },
         "Destination is missing session_seals"},
        {"source has a column the destination lacks",
         [](auto& w, Ctx&) { w.sqlite3(w.ledger(SOURCE), "ALTER TABLE session_sources ADD COLUMN extra TEXT"); },
         "session_sources differs between accounts; update TALIX OS and retry"},
        {"invalid JSON in a column",
         [](auto& w, Ctx&) { w.exec("UPDATE plans SET plan_json = '{broken' WHERE id = 'plan-b'"); },
         "plan_json holds invalid JSON"},
        {"a different row under the re-keyed id",
         [](auto& w, Ctx&) {
             w.exec("INSERT INTO plans VALUES ('account.202', 'plan-a', '{\"title\":\"Other\"}', 9);"
                    "INSERT INTO plans VALUES ('account.202', '" + derive_id(SOURCE, Dom::Plan, "plan-a") +
                    "', '{\"title\":\"Squatter\"}', 9);");
         },
         "plans holds a different row for a re-keyed id; nothing was overwritten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws = {};
        ws.create();
        ws.make_ledgers();
        seed();
        Ctx ctx = ws.ctx(ciphers);
        c.arrange(ws, ctx);
        const std::int64_t before = std::filesystem::exists(ws.ledger(DESTINATION)) ? destination_rows() : 0;
        const auto journal_path = ws.dir->path() / "refused.jsonl";
        auto opened = Journal::open(journal_path, "t", ctx, "f");
        ASSERT_TRUE(opened) << opened.error();
        const auto applied = apply(ctx, *opened);
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(c.error)) << applied.error();
        if (std::filesystem::exists(ws.ledger(DESTINATION))) {
            EXPECT_EQ(destination_rows(), before);
        }
        auto lines = read_journal(journal_path);
        ASSERT_TRUE(lines) << lines.error();
        EXPECT_EQ(lines->records.size(), 1u);  // the start record alone
    }
}

// Regression: every account that signs in attaches the agent folders as its
// own source, at its own time, so a destination that signed in with Claude
// Code or Codex installed holds its own row for the source's folder (and,
// when both sealed a session, its own seal of it). The transfer refused with
// "session_sources holds a different row"; the destination's rows are the
// same source and seal, kept as they are, and a rollback leaves them.
TEST_F(TransferRun, TheDestinationsOwnSourceOfTheSameFolderIsKept) {
    seed();
    ws.exec(ws.ledger(SOURCE), "INSERT INTO session_seals VALUES ('session-1', 't-source')");
    ws.exec(ws.ledger(DESTINATION),
            "INSERT INTO session_sources VALUES ('codex', '/r', 't-later', 'other-owner', 'attached', NULL, NULL);"
            "INSERT INTO session_seals VALUES ('session-1', 't-destination')");
    const auto destination_sessions = [&] {
        return ws.text(ws.ledger(DESTINATION),
                       "SELECT group_concat(row, ' | ') FROM (SELECT runtime || ',' || root_path || ',' || attached_at "
                       "|| ',' || attached_by AS row FROM session_sources UNION ALL SELECT id || ',' || sealed_at FROM "
                       "session_seals)");
    };
    const std::string before = destination_sessions();
    const Ctx ctx = ws.ctx(ciphers);
    const auto dry = run(ctx, Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    for (const char* table : {"session_sources", "session_seals"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(dry->table(table)->already_present, 1);
        EXPECT_EQ(dry->table(table)->inserted, 0);
        EXPECT_EQ(dry->table(table)->source_hash, dry->table(table)->dest_hash);
    }

    const auto journal_path = ws.dir->path() / "kept.jsonl";
    auto opened = Journal::open(journal_path, "t", ctx, "f");
    ASSERT_TRUE(opened) << opened.error();
    const auto applied = apply(ctx, *opened);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->table("plans")->inserted, 2);
    EXPECT_EQ(destination_sessions(), before);

    const auto rows = read_inserted_rows(journal_path);
    ASSERT_TRUE(rows) << rows.error();
    const auto deleted = delete_inserted_rows(ws.root, DESTINATION, *rows);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->counts.at("plans"), 2);
    EXPECT_EQ(destination_sessions(), before);
}

// Regression: a failure inside page two must leave page one committed and
// journalled, nothing of page two, and a resume that finds page one present.
TEST_F(TransferRun, AFailureOnTheThirdRowOfPageTwoKeepsPageOneAndResumes) {
    for (int i = 1; i <= 7; ++i)
        ws.exec("INSERT INTO plans VALUES ('account.101', 'p" + std::to_string(i) + "', '{}', " + std::to_string(i) + ")");
    ws.exec("CREATE TRIGGER fail_p6 BEFORE INSERT ON plans WHEN NEW.id = 'p6' AND NEW.owner_account_ref = "
            "'account.202' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    const Ctx ctx = ws.ctx(ciphers, 3);
    const Journal j = journal(ctx);
    const auto failed = apply(ctx, j);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("injected failure"), std::string::npos) << failed.error();
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM plans WHERE owner_account_ref='account.202'"), 3);
    const auto lines = read_journal(j.path());
    ASSERT_TRUE(lines) << lines.error();
    std::vector<std::string> kinds;
    for (const auto& line : lines->records) kinds.push_back(line["kind"].get<std::string>() + ":" + line.value("table", std::string()));
    // start; plan tables with no rows take no page; plans page 0 begin+commit, page 1 begin only.
    EXPECT_EQ(kinds, (std::vector<std::string>{"start:", "begin:plans", "commit:plans", "begin:plans"}));
    EXPECT_EQ(lines->records[2]["insertedKeys"], json::Value::parse(R"([["p1"],["p2"],["p3"]])"));

    ws.exec("DROP TRIGGER fail_p6");
    const auto resumed_journal = journal(ctx);
    const auto resumed = apply(ctx, resumed_journal);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->table("plans")->already_present, 3);
    EXPECT_EQ(resumed->table("plans")->inserted, 4);
}

TEST_F(TransferRun, PageSizeZeroReadsPagesOfOneRowAndEmptyTablesHashNothing) {
    for (int i = 1; i <= 3; ++i)
        ws.exec("INSERT INTO plans VALUES ('account.101', 'p" + std::to_string(i) + "', '{}', 1)");
    const Ctx ctx = ws.ctx(ciphers, 0);
    const Journal j = journal(ctx);
    const auto applied = apply(ctx, j);
    ASSERT_TRUE(applied) << applied.error();
    const auto lines = read_journal(j.path());
    ASSERT_TRUE(lines);
    int begins = 0;
    for (const auto& line : lines->records) begins += line["kind"] == "begin";
    EXPECT_EQ(begins, 3);
    const auto* empty = applied->table("rule_sets");
    EXPECT_EQ(empty->source_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty->dest_hash, empty->source_hash);
}

TEST_F(TransferRun, WaitsForAWriterOfAnotherProcessAndThenApplies) {
    seed();
    const auto marker = ws.dir->path() / "locked";
    const std::string script =
        "import sqlite3, sys, time, pathlib\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN IMMEDIATE')\n"
        "pathlib.Path(sys.argv[2]).write_text('locked')\n"
        "time.sleep(1.5)\n"
        "db.execute('COMMIT')\n";
    talix::test::SpawnOptions options;
    options.argv = {"python3", "-c", script, ws.database().string(), marker.string()};
    auto holder = talix::test::ChildProcess::spawn(options);
    ASSERT_TRUE(holder) << holder.error();
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(marker));
    const Ctx ctx = ws.ctx(ciphers);
    const Journal j = journal(ctx);
    const auto applied = apply(ctx, j);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->table("plans")->inserted, 2);
    auto status = holder->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << status.error();
}

TEST_F(TransferRun, BlobsCopyByteForByteAndExtraDestinationColumnsKeepTheirDefaults) {
    ws.sqlite3(ws.ledger(SOURCE), "INSERT INTO session_seals VALUES ('seal-1', X'00FF10'), ('seal-2', X'')");
    ws.sqlite3(ws.ledger(DESTINATION), "ALTER TABLE session_seals ADD COLUMN note TEXT DEFAULT 'kept'");
    const Ctx ctx = ws.ctx(ciphers);
    const Journal j = journal(ctx);
    const auto applied = apply(ctx, j);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->table("session_seals")->inserted, 2);
    auto copied = talix::test::run_checked({"sqlite3", ws.ledger(DESTINATION).string(),
                                            "SELECT id, typeof(sealed_at), hex(sealed_at), note FROM session_seals ORDER BY id"});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, "seal-1|blob|00FF10|kept\nseal-2|blob||kept\n");
    const auto again = apply(ctx, j);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->table("session_seals")->already_present, 2);
    EXPECT_EQ(again->table("session_seals")->source_hash, again->table("session_seals")->dest_hash);
}

// Regression: edges beyond the 200,000 the transfer reads were neither moved
// nor counted, so the report claimed a complete move. They count as deferred.
TEST_F(TransferRun, EdgesBeyondTheReadLimitCountAsDeferred) {
    ws.sqlite3(ws.ledger(SOURCE),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 200001)"
               " INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, created_at, updated_at)"
               " SELECT 'e' || i, 'relates', 'from' || i, 'to' || i, 't', 't' FROM n");
    const auto dry = run(ws.ctx(ciphers), Mode::DryRun, nullptr);
    ASSERT_TRUE(dry) << dry.error();
    const auto* edges = dry->table("memory_node_edges");
    ASSERT_NE(edges, nullptr);
    EXPECT_EQ(edges->deferred, 200001);
    EXPECT_EQ(edges->source_rows, 0);
}

TEST(TransferDatabaseFiles, ListsOnlyTheFilesThatExist) {
    transfer_fixture::TwoAccountWorkspace ws;
    ws.create();
    EXPECT_EQ(database_files(ws.root, SOURCE, DESTINATION), std::vector<std::filesystem::path>{ws.database()});
    ws.open_ledger(DESTINATION);
    EXPECT_EQ(database_files(ws.root, SOURCE, DESTINATION),
              (std::vector<std::filesystem::path>{ws.database(), ws.ledger(DESTINATION)}));
}

}  // namespace run_test
}  // namespace talix::account_transfer::migrate
