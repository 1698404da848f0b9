// The transfer flow through the control-channel actions on a real
// two-account workspace against the account-service stand-in: preview,
// prepare, execute, status, complete and rollback; the refusals that keep a
// second step from acting on a record another step changed; the records
// that a step interrupted anywhere leaves, each with a way forward; and no
// password or token in any file the flow writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account_transfer/memory_transfer.h"
#include "account_transfer/requests/lock.h"
#include "account_transfer/run.h"
#include "account_transfer/verify/receipt.h"
#include "accounts/account_authority.h"
#include "common/rfc3339.h"
#include "memory/ledger/reads.h"
#include "memory/projection/projection.h"
#include "sessions/indexer.h"
#include "sessions/owner.h"
#include "sessions/sources.h"
#include "sessions/reading.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "flow_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/file_text.h"

namespace talix::account_transfer {
namespace flow_test {

using namespace flow_fixture;
using Clock = std::chrono::system_clock;

// A cipher provider that notes, for each key it hands out, whether the
// calling thread held the account-authority transition lock.
class LockWatchingCiphers final : public migrate::CipherProvider {
public:
    Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> cipher(
        std::string_view account_ref) const override {
        calls.push_back(accounts::authority::transition_lock().held_by_this_thread());
        return m_keyring.cipher(account_ref);
    }
    mutable std::vector<bool> calls;

private:
    migrate::KeyringCiphers m_keyring;
};

class TransferFlow : public TransferFlowSuite {
protected:
    // What a start of the program does to the account's memory database, in
    // a process of its own (with this one's workspace, data folder and home).
    void start_program_on(std::string_view account) {
        const fs::path home = m_dir->path() / "home";
        auto ran = test::run_command({test::in_build_tree(TALIX_ACCOUNT_TRANSFER_FLOW_HELPER), "start",
                                      migrate::ledger_database(m_root, account).string(), home.string()},
                                     std::chrono::seconds(60));
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_EQ(ran->exit_code, 0) << ran->output;
    }

    // A wiki page of the source's, as its owner writes one.
    void write_source_page(const std::string& item_id, const std::string& title) {
        auto store = memory::ledger::MemoryStore::open(migrate::ledger_database(m_root, SOURCE).string());
        ASSERT_TRUE(store) << store.error();
        memory::wiki::NewVersion version{.title = title, .body = "Kept by hand.", .revision = 1};
        auto written = memory::wiki::persist_version(store->connection(), SOURCE, item_id, version,
                                                     "2026-01-02T10:00:00Z");
        ASSERT_TRUE(written) << written.error();
    }

    // A record as prepare leaves it, with the plan hash the dry run gives
    // now, so only what a case changes makes a step refuse.
    requests::TransferRecord planted(const std::string& transfer_id, std::string status) {
        const migrate::KeyringCiphers keys;
        migrate::Ctx plan;
        plan.workspace = m_root;
        plan.source = std::string(SOURCE);
        plan.destination = std::string(DESTINATION);
        plan.source_name = "sam";
        plan.ciphers = &keys;
        auto report = migrate::run(plan, migrate::Mode::DryRun, nullptr);
        if (!report) throw std::runtime_error(report.error());
        requests::TransferRecord r;
        r.transfer_id = transfer_id;
        r.source = std::string(SOURCE);
        r.destination = std::string(DESTINATION);
        r.source_name = "sam";
        r.preview_hash = report->plan_hash;
        r.status = std::move(status);
        r.expires_at = requests::stamp(Clock::now() + std::chrono::hours(1));
        r.created_at = requests::stamp(Clock::now());
        r.updated_at = r.created_at;
        return r;
    }
};

}  // namespace flow_test

using flow_test::TransferFlow;
using namespace flow_fixture;

TEST_F(TransferFlow, PreviewPrepareExecuteStatusCompleteRollbackEndToEnd) {
    auto preview = requests::control_preview(std::string(SOURCE));
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["blocked"], false) << (*preview)["unknownBindings"].dump();
    ASSERT_TRUE(preview->contains("plan")) << preview->dump();
    EXPECT_TRUE((*preview)["plan"]["blockers"].empty());

    requests::PrepareParams params{std::string(SOURCE), std::string(SOURCE_LOGIN), std::string(DESTINATION_LOGIN),
                                   password(SOURCE_PASSWORD), std::nullopt};
    auto prepared = requests::control_prepare(std::move(params));
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string id = (*prepared)["transferId"];
    // Regression: the line was "execute --transfer <id>", which the command
    // line refused with "The destination sign-in name is required".
    EXPECT_EQ((*prepared)["next"], "As the destination account, run `talix accounts transfer execute --transfer " +
                                       id + " --destination-email " + std::string(DESTINATION_LOGIN) +
                                       "` before it expires.");
    EXPECT_EQ((*prepared)["destination"], std::string(DESTINATION));
    EXPECT_EQ(record(id).status, "prepared");
    // The source name is the login's text before its at sign.
    EXPECT_EQ(record(id).source_name, "sam");

    auto executed = requests::control_execute(destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    EXPECT_EQ((*executed)["status"], "completed");
    EXPECT_EQ((*executed)["serverCompleted"], true);
    EXPECT_EQ((*executed)["serverNote"], nullptr);
    // Each row of the plan, each memory record and the sealed record's
    // sealed fields row.
    EXPECT_EQ((*executed)["inserted"].get<std::int64_t>(), PLAN_ROWS + MEMORY_RECORDS + 1);
    EXPECT_EQ((*executed)["restartRecommended"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : executed->items()) keys.push_back(key);
    EXPECT_EQ(keys.size(), 15u) << executed->dump();
    EXPECT_EQ(destination_plans(), PLAN_ROWS);
    EXPECT_EQ(destination_memories(), MEMORY_RECORDS);
    const auto done = record(id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.started_at, done.applied_at);
    EXPECT_EQ(done.applied_at, std::optional(done.updated_at));
    EXPECT_EQ(done.receipt_hash, std::optional((*executed)["receiptHash"].get<std::string>()));
    EXPECT_FALSE(fs::exists(state() / "transfer.lock"));

    auto status = requests::control_status(
        {id, requests::StatusCredentials{std::string(DESTINATION_LOGIN), password(DESTINATION_PASSWORD)}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["status"], "completed");
    EXPECT_EQ((*status)["receipt"]["receiptHash"], (*executed)["receiptHash"]);
    EXPECT_EQ((*status)["service"]["status"], "completed");
    {
        // An altered receipt is left out of the answer, without an error.
        const fs::path receipt = state() / "receipts" / (id + ".json");
        std::ifstream in(receipt, std::ios::binary);
        std::string text = ::talix::test::stream_text(in);
        in.close();
        const std::string original = text;
        text.replace(text.find("\"phase1\""), 8, "\"phase2\"");
        std::ofstream(receipt, std::ios::binary | std::ios::trunc) << text;
        auto tampered = requests::control_status({id, std::nullopt});
        ASSERT_TRUE(tampered) << tampered.error();
        EXPECT_FALSE(tampered->contains("receipt"));
        std::ofstream(receipt, std::ios::binary | std::ios::trunc) << original;
    }
    auto latest = requests::control_status({std::nullopt, std::nullopt});
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ((*latest)["transferId"], id);

    // One id is executed once: a second execute after the first completed is
    // refused and changes nothing.
    auto again = requests::control_execute(destination_params(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "This transfer is completed; only a prepared transfer can be executed.");
    EXPECT_EQ(record(id), done);
    EXPECT_EQ(destination_plans(), PLAN_ROWS);

    auto complete = requests::control_complete(destination_params(id));
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error(), "This transfer is completed; only an applied transfer (moved and verified, but not "
                                "yet confirmed at the service) can retry completion.");

    auto rolled = requests::control_rollback(destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ((*rolled)["removedRows"].get<std::int64_t>(), PLAN_ROWS + MEMORY_RECORDS);
    EXPECT_EQ((*rolled)["removedMemories"].get<std::int64_t>(), MEMORY_RECORDS);
    EXPECT_EQ((*rolled)["restartRequired"], true);
    EXPECT_EQ(record(id).status, "rolled_back");
    EXPECT_EQ(destination_plans(), 0);
    EXPECT_EQ(destination_memories(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans WHERE owner_account_ref = 'account.8'"), PLAN_ROWS);

    std::vector<std::string> secrets{std::string(SOURCE_PASSWORD), std::string(DESTINATION_PASSWORD)};
    for (const auto& token : m_service->issued_tokens()) secrets.push_back(token);
    const auto at_service = m_service->transfer(id);
    ASSERT_TRUE(at_service);
    for (const auto& token : at_service->approvals) secrets.push_back(token);
    ASSERT_GT(secrets.size(), 3u);
    EXPECT_EQ(files_holding(secrets), std::vector<std::string>{});
}

// Regression: the source's wiki pages project into the destination's memory
// when they arrive; the second transfer writes those projections over the
// tombstones the first rollback left (a revision above one), and its
// rollback then kept every one as "edited since the transfer", leaving the
// source's pages in the destination's memory while it said it had removed
// exactly what the transfer wrote. Each round removes what it wrote, and
// says so; nothing of it is left live.
TEST_F(TransferFlow, EachOfTwoRoundsRollsBackTheWikiPagesItProjected) {
    {
        auto store = memory::ledger::MemoryStore::open(migrate::ledger_database(m_root, SOURCE).string());
        ASSERT_TRUE(store) << store.error();
        for (const char* page : {"garden", "travel"}) {
            memory::wiki::NewVersion version{.title = std::string("Notes on ") + page, .body = "Kept by hand.",
                                             .revision = 1};
            auto written = memory::wiki::persist_version(store->connection(), SOURCE, page, version,
                                                         "2026-01-02T10:00:00Z");
            ASSERT_TRUE(written) << written.error();
        }
    }
    const auto live_projections = [&] {
        auto ledger = storage::Connection::open(migrate::ledger_database(m_root, DESTINATION).string(),
                                                {storage::OpenMode::ReadOnly, false});
        if (!ledger) return std::int64_t{-1};
        auto n = ledger->query_one(
            "SELECT COUNT(*) FROM memory_records WHERE tombstone = 0 AND memory_id IN (?1, ?2)",
            [](const storage::Statement& r) { return r.column_int64(0); },
            memory::projection::wiki_memory_id(DESTINATION, "garden"),
            memory::projection::wiki_memory_id(DESTINATION, "travel"));
        return n && *n ? **n : std::int64_t{-1};
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = prepare();
        auto executed = requests::control_execute(destination_params(id));
        ASSERT_TRUE(executed) << executed.error();
        ASSERT_EQ(live_projections(), 2);
        auto rolled = requests::control_rollback(destination_params(id));
        ASSERT_TRUE(rolled) << rolled.error();
        EXPECT_EQ((*rolled)["leftInPlace"], json::Value::array()) << rolled->dump();
        EXPECT_EQ((*rolled)["removedMemories"].get<std::int64_t>(), MEMORY_RECORDS + 2);
        EXPECT_EQ((*rolled)["message"],
                  "Removed exactly what this transfer wrote: the rows it inserted and the memory records it wrote. "
                  "Everything that was there before the transfer, and every other transfer, is untouched. Restart "
                  "TALIX OS.");
        EXPECT_EQ(live_projections(), 0);
        EXPECT_EQ(destination_memories(), 0);
        EXPECT_EQ(destination_plans(), 0);
    }
}

namespace flow_test {

// One number from an account's memory database.
std::int64_t scalar(const fs::path& database, const std::string& sql) {
    auto db = storage::Connection::open(database.string(), {storage::OpenMode::ReadOnly, false});
    if (!db) throw std::runtime_error(db.error());
    auto n = db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
    if (!n) throw std::runtime_error(n.error());
    return n->value_or(-1);
}

// What the agents of the account whose memory database this is see of the
// coding sessions.
std::size_t sessions_agents_see(const fs::path& database) {
    auto db = storage::Connection::open(database.string(), {storage::OpenMode::ReadWrite, false});
    if (!db) throw std::runtime_error(db.error());
    auto listed = sessions::list_filtered(*db, std::nullopt, std::nullopt, std::nullopt, 25);
    if (!listed) throw std::runtime_error(listed.error());
    return listed->at("sessions").size();
}

}  // namespace flow_test

// Regression: the source's seal of a coding session came with the transfer
// as a seal row; the next start sealed the destination's own session from
// that row, and the rollback deleted the row but left the session's seal
// column, from which every start wrote the row back. The destination's
// session stayed sealed for good, and hidden from every account's agents
// after the source unsealed it; the moved sealed record's seal provenance
// stayed behind too. Each round, without and with a start between execute
// and rollback, leaves neither, also after a start that follows.
TEST_F(TransferFlow, RollbackTakesTheSourcesSessionSealAndWhatAStartMadeOfIt) {
    const fs::path source_ledger = migrate::ledger_database(m_root, SOURCE);
    const fs::path destination_ledger = migrate::ledger_database(m_root, DESTINATION);
    std::string session;
    {
        auto db = storage::Connection::open(source_ledger.string(), {storage::OpenMode::ReadWrite, false});
        ASSERT_TRUE(db) << db.error();
        auto id = db->query_one("SELECT id FROM runtime_sessions WHERE runtime = 'claude'",
                                [](const storage::Statement& r) { return r.column_text(0); });
        ASSERT_TRUE(id && *id) << (id ? "no session" : id.error());
        session = **id;
        auto sealed = sessions::seal(*db, session, true);
        ASSERT_TRUE(sealed) << sealed.error();
    }
    const std::string own_seal = "SELECT sealed_by_owner FROM runtime_sessions WHERE id = '" + session + "'";
    const auto seal_left = [&](std::string_view when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(flow_test::scalar(destination_ledger, own_seal), 0);
        EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM session_seals"), 0);
        EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM memory_seal_provenance"), 0);
    };
    for (const bool start_between : {false, true}) {
        SCOPED_TRACE(start_between ? "a start between execute and rollback" : "no start between");
        const std::string id = prepare();
        auto executed = requests::control_execute(destination_params(id));
        ASSERT_TRUE(executed) << executed.error();
        EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM memory_seal_provenance"), 1);
        if (start_between) {
            ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
            ASSERT_EQ(flow_test::scalar(destination_ledger, own_seal), 1) << "the start seals the session";
        }
        auto rolled = requests::control_rollback(destination_params(id));
        ASSERT_TRUE(rolled) << rolled.error();
        EXPECT_EQ((*rolled)["removedByTable"]["session_seals"], 1) << rolled->dump();
        EXPECT_EQ((*rolled)["removedMemories"], MEMORY_RECORDS);
        std::int64_t by_table = 0;
        for (const auto& [table, n] : (*rolled)["removedByTable"].items()) by_table += n.get<std::int64_t>();
        EXPECT_EQ((*rolled)["removedRows"].get<std::int64_t>(), by_table + MEMORY_RECORDS);
        EXPECT_EQ((*rolled)["leftInPlace"], json::Value::array());
        EXPECT_EQ((*rolled)["keptInPlace"], json::Value::array());
        EXPECT_TRUE((*rolled)["message"].get<std::string>().starts_with("Removed exactly what this transfer wrote"));
        seal_left("after the rollback");
        ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
        seal_left("after the start that follows");
    }
    // The source's own seal hides the session from both accounts' agents,
    // and its unseal shows it to both again.
    EXPECT_EQ(flow_test::sessions_agents_see(destination_ledger), 0u);
    {
        auto db = storage::Connection::open(source_ledger.string(), {storage::OpenMode::ReadWrite, false});
        ASSERT_TRUE(db) << db.error();
        auto unsealed = sessions::seal(*db, session, false);
        ASSERT_TRUE(unsealed) << unsealed.error();
    }
    EXPECT_EQ(flow_test::sessions_agents_see(destination_ledger), 1u);
    EXPECT_EQ(flow_test::sessions_agents_see(source_ledger), 1u);
}

// Regression: the owner unsealed a moved coding session and sealed it
// again. Its seal row stays, said rightly as "A coding session seal changed
// after the transfer wrote it, so it stays."; unsealing and sealing also
// rewrote the session's own memory record, which nobody edited, and the
// rollback said that record a second time as "A sealed memory record
// changed...". The record stays with its seal, and the seal is said once.
TEST_F(TransferFlow, ASessionSealedAgainIsSaidOnceAsItsSeal) {
    const fs::path source_ledger = migrate::ledger_database(m_root, SOURCE);
    const fs::path destination_ledger = migrate::ledger_database(m_root, DESTINATION);
    std::string session;
    {
        auto store = memory::ledger::MemoryStore::open(source_ledger.string());
        ASSERT_TRUE(store) << store.error();
        auto id = store->connection().query_one("SELECT id FROM runtime_sessions WHERE runtime = 'claude'",
                                                [](const storage::Statement& r) { return r.column_text(0); });
        ASSERT_TRUE(id && *id) << (id ? "no session" : id.error());
        session = **id;
        auto sealed = sessions::seal(store->connection(), session, true);
        ASSERT_TRUE(sealed) << sealed.error();
        // The session's record, sealed with it.
        auto record = memory_record(MEMORY_RECORDS);
        record.memory_id = sessions::thread_id(session);
        record.field_classification = memory::types::MemoryFieldClassification::sensitive;
        auto key = memory::cipher::load_or_create(SOURCE);
        ASSERT_TRUE(key) << key.error();
        auto written = store->write_sensitive(record, std::nullopt, **key);
        ASSERT_TRUE(written) << written.error();
    }
    const std::string id = prepare();
    auto executed = requests::control_execute(destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    {
        // The owner unseals the session and seals it again, as Agents'
        // seal does: the record, then the session.
        auto store = memory::ledger::MemoryStore::open(destination_ledger.string());
        ASSERT_TRUE(store) << store.error();
        auto key = memory::cipher::load_or_create(DESTINATION);
        ASSERT_TRUE(key) << key.error();
        const std::string record = sessions::thread_id(session);
        auto unsealed = store->unseal_sensitive(migrate::owner_principal(DESTINATION), record, **key);
        ASSERT_TRUE(unsealed && unsealed->applied) << (unsealed ? "not applied" : unsealed.error());
        auto open = sessions::seal(store->connection(), session, false);
        ASSERT_TRUE(open) << open.error();
        auto marked = store->mark_sensitive(record, "owner", **key);
        ASSERT_TRUE(marked && marked->applied) << (marked ? "not applied" : marked.error());
        auto sealed = sessions::seal(store->connection(), session, true);
        ASSERT_TRUE(sealed) << sealed.error();
    }
    auto rolled = requests::control_rollback(destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ((*rolled)["keptInPlace"],
              json::Value::array({"A coding session seal changed after the transfer wrote it, so it stays."}))
        << rolled->dump();
    EXPECT_EQ((*rolled)["leftInPlace"], (*rolled)["keptInPlace"]);
    EXPECT_EQ((*rolled)["removedMemories"], MEMORY_RECORDS);
    // The session and its record stay sealed, as the owner left them.
    EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM session_seals"), 1);
    EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM memory_records WHERE tombstone = 0 AND "
                                                    "field_classification = 'sensitive' AND memory_id = '" +
                                                        sessions::thread_id(session) + "'"),
              1);
}

// Regression: a moved fact the destination's owner edited (revision 1 to 2)
// stayed, as it should, but silently: the owner's write gives the record
// provenance of its own, without the transfer's evidence, and the answer
// listed nothing left in place and said it had removed exactly what the
// transfer wrote. An edited page was two entries (its row and its memory
// record), each by table name or memory id. Each thing kept is named once,
// by its title, and the answer no longer says "exactly".
TEST_F(TransferFlow, ARollbackNamesWhatTheOwnerEditedAndKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(write_source_page("garden", "Notes on garden"));
    const std::string id = prepare();
    auto executed = requests::control_execute(destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
    const fs::path destination_ledger = migrate::ledger_database(m_root, DESTINATION);
    {
        auto store = memory::ledger::MemoryStore::open(destination_ledger.string());
        ASSERT_TRUE(store) << store.error();
        // The owner rewrites the fact as the memory commands do.
        auto records = memory::ledger::list_raw(store->connection(), false);
        ASSERT_TRUE(records) << records.error();
        auto fact = std::find_if(records->begin(), records->end(),
                                 [](const auto& r) { return r.title == "Note 1"; });
        std::string titles;
        for (const auto& r : *records) titles += r.title + "|";
        ASSERT_NE(fact, records->end()) << titles;
        auto edited = *fact;
        edited.markdown = "Drinks coffee now";
        edited.provenance.source_kind = "talix_desktop_operator";
        edited.provenance.evidence_refs.clear();
        edited.revision = fact->revision + 1;
        edited.hlc.counter = edited.revision;
        edited.event_id = "event.memory.owner-edit";
        edited.content_hash.clear();
        auto wrote = store->write(edited, fact->revision);
        ASSERT_TRUE(wrote && wrote->applied) << (wrote ? "not applied" : wrote.error());
        // And the page, which its projection follows.
        auto item = store->connection().query_one(
            "SELECT item_id FROM wiki_items WHERE account_ref = ?1",
            [](const storage::Statement& r) { return r.column_text(0); }, DESTINATION);
        ASSERT_TRUE(item && *item) << (item ? "no page" : item.error());
        memory::wiki::NewVersion version{.title = "Garden, revised", .body = "Changed by hand.", .revision = 2};
        const std::string now = requests::stamp(std::chrono::system_clock::now() + std::chrono::seconds(1));
        auto page = memory::wiki::persist_version(store->connection(), DESTINATION, **item, version, now);
        ASSERT_TRUE(page) << page.error();
        auto projected = memory::projection::backfill_wiki_projection(
            *store, {.device_id = "device.owner", .agent_id = "agent.owner", .field_cipher = nullptr}, DESTINATION,
            now);
        ASSERT_TRUE(projected) << projected.error();
        ASSERT_EQ(projected->projected, 1u);
    }
    // And a plan, in the workspace's database.
    exec("UPDATE plans SET plan_json = json_set(plan_json, '$.title', 'Dig deeper') WHERE owner_account_ref = '" +
         std::string(DESTINATION) + "' AND id = 'plan-0'");
    ASSERT_EQ(count("SELECT COUNT(*) FROM plans WHERE json_extract(plan_json, '$.title') = 'Dig deeper'"), 1);
    ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
    auto rolled = requests::control_rollback(destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    // Regression: `leftInPlace` listed the engine's notes (table names,
    // keys, memory ids; five for three things). It says what stays as
    // `keptInPlace` does.
    EXPECT_EQ((*rolled)["leftInPlace"], (*rolled)["keptInPlace"]) << rolled->dump();
    // Regression: the page stayed but the version the transfer brought was
    // removed from under it, taking its history.
    EXPECT_EQ((*rolled)["removedByTable"]["wiki_item_versions"], 0) << rolled->dump();
    EXPECT_EQ((*rolled)["keptInPlace"],
              json::Value::array({"The plan \u201cDig deeper\u201d changed after the transfer wrote it, so it stays.",
                                  "The wiki page \u201cGarden, revised\u201d changed after the transfer wrote it, so it "
                                  "stays.",
                                  "The memory record \u201cNote 1\u201d changed after the transfer wrote it, "
                                  "so it stays."}));
    EXPECT_EQ((*rolled)["message"],
              "Removed what this transfer wrote, except 3 things changed after the transfer wrote them: the plan "
              "\u201cDig deeper\u201d, the wiki page \u201cGarden, revised\u201d, and the memory record "
              "\u201cNote 1\u201d. They stay so that no later edit is lost. Everything that was there before the "
              "transfer, and every other transfer, is untouched. Restart TALIX OS.");
    EXPECT_EQ((*rolled)["removedMemories"], MEMORY_RECORDS - 1);
    // The fact and the page stay live, as the owner left them.
    EXPECT_EQ(flow_test::scalar(destination_ledger,
                                "SELECT COUNT(*) FROM memory_records WHERE tombstone = 0 AND markdown = 'Drinks coffee "
                                "now'"),
              1);
    EXPECT_EQ(flow_test::scalar(destination_ledger,
                                "SELECT COUNT(*) FROM wiki_items WHERE title = 'Garden, revised' AND account_ref = '" +
                                    std::string(DESTINATION) + "'"),
              1);
    EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM wiki_item_versions WHERE account_ref = '" +
                                                        std::string(DESTINATION) + "'"),
              2);
}

// Regression: the owner changed a moved page's memory record through
// Memory and left the page alone. The rollback removed the page, kept the
// record, and said "The wiki page ... changed after the transfer wrote it,
// so it stays." of a page it had just removed. What stays is said as what
// it is: the memory record.
TEST_F(TransferFlow, ARollbackSaysAPagesChangedRecordAsARecordWhenThePageGoes) {
    ASSERT_NO_FATAL_FAILURE(write_source_page("bob-1", "Bob page 1"));
    const std::string id = prepare();
    auto executed = requests::control_execute(destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    const fs::path destination_ledger = migrate::ledger_database(m_root, DESTINATION);
    const std::string projection = memory::projection::wiki_memory_id(DESTINATION, "bob-1");
    {
        auto store = memory::ledger::MemoryStore::open(destination_ledger.string());
        ASSERT_TRUE(store) << store.error();
        auto stored = memory::ledger::read_raw(store->connection(), projection);
        ASSERT_TRUE(stored && *stored) << (stored ? "no projection of the page" : stored.error());
        auto edited = **stored;
        edited.markdown = "Changed in Memory.";
        edited.revision = (*stored)->revision + 1;
        edited.hlc.counter = edited.revision;
        edited.event_id = "event.memory.owner-edit";
        edited.content_hash.clear();
        auto wrote = store->write(edited, (*stored)->revision);
        ASSERT_TRUE(wrote && wrote->applied) << (wrote ? "not applied" : wrote.error());
    }
    auto rolled = requests::control_rollback(destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ((*rolled)["keptInPlace"],
              json::Value::array({"The memory record \u201cBob page 1\u201d changed after the transfer wrote it, so it "
                                  "stays."}))
        << rolled->dump();
    EXPECT_EQ((*rolled)["removedByTable"]["wiki_items"], 1) << rolled->dump();
    EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM wiki_items WHERE account_ref = '" +
                                                        std::string(DESTINATION) + "'"),
              0);
    EXPECT_EQ(flow_test::scalar(destination_ledger, "SELECT COUNT(*) FROM memory_records WHERE tombstone = 0 AND "
                                                    "memory_id = '" + projection + "'"),
              1);
}

// A transcript folder the source attached by hand comes with the transfer;
// the next start indexes its sessions for the destination, and they stayed
// with the destination's agents after the rollback removed the folder.
// They read as detached, as after the owner's own detach, also after a
// start that follows.
TEST_F(TransferFlow, RollbackDetachesTheSessionsOfATranscriptFolderOnlyTheTransferAttached) {
    const fs::path elsewhere = m_dir->path() / "elsewhere";
    test::plant_codex_transcript(elsewhere);
    {
        auto db = storage::Connection::open(migrate::ledger_database(m_root, SOURCE).string(),
                                            {storage::OpenMode::ReadWrite, false});
        ASSERT_TRUE(db) << db.error();
        auto attached = sessions::attach(*db, "codex", elsewhere / ".codex" / "sessions", "owner");
        ASSERT_TRUE(attached) << attached.error();
    }
    const fs::path destination_ledger = migrate::ledger_database(m_root, DESTINATION);
    const std::string id = prepare();
    auto executed = requests::control_execute(destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
    ASSERT_EQ(flow_test::sessions_agents_see(destination_ledger), 2u) << "the folder's session is indexed";
    auto rolled = requests::control_rollback(destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ((*rolled)["removedByTable"]["session_sources"], 1) << rolled->dump();
    EXPECT_EQ((*rolled)["leftInPlace"], json::Value::array());
    EXPECT_EQ(flow_test::sessions_agents_see(destination_ledger), 1u);
    ASSERT_NO_FATAL_FAILURE(start_program_on(DESTINATION));
    EXPECT_EQ(flow_test::sessions_agents_see(destination_ledger), 1u);
    EXPECT_EQ(flow_test::scalar(destination_ledger,
                                "SELECT COUNT(*) FROM runtime_sessions WHERE runtime = 'codex' AND source_state = "
                                "'detached'"),
              1);
}

TEST_F(TransferFlow, RollbackWindowIsSevenDaysToTheSecond) {
    const std::string id = prepare();
    ASSERT_TRUE(requests::control_execute(destination_params(id)));
    const auto applied = common::parse_rfc3339(*record(id).applied_at);
    ASSERT_TRUE(applied);

    struct Case {
        std::chrono::seconds after;
        bool allowed;
    };
    for (const Case& c : {Case{std::chrono::seconds(604801), false}, Case{std::chrono::seconds(604800), true}}) {
        SCOPED_TRACE(c.after.count());
        auto step = step_context(*applied + c.after);
        auto rolled = requests::roll_back(step->context, destination_params(id));
        if (c.allowed) {
            ASSERT_TRUE(rolled) << rolled.error();
            EXPECT_EQ(record(id).status, "rolled_back");
        } else {
            ASSERT_FALSE(rolled);
            EXPECT_EQ(rolled.error(), "This transfer began more than 7 days ago; rollback is no longer available for it.");
            EXPECT_EQ(record(id).status, "completed");
        }
    }
}

TEST_F(TransferFlow, RollbackRemovesRowsUnderTheTransitionLock) {
    const std::string id = prepare();
    ASSERT_TRUE(requests::control_execute(destination_params(id)));
    flow_test::LockWatchingCiphers ciphers;
    auto step = step_context(std::chrono::system_clock::now(), std::chrono::milliseconds(0), &ciphers);
    auto rolled = requests::roll_back(step->context, destination_params(id));
    ASSERT_TRUE(rolled) << rolled.error();
    // The memory records are tombstoned with the destination's key, fetched
    // while account-bound writers are held off.
    ASSERT_FALSE(ciphers.calls.empty());
    for (bool held : ciphers.calls) EXPECT_TRUE(held);
    EXPECT_FALSE(accounts::authority::transition_lock().held_by_this_thread());
}

TEST_F(TransferFlow, PoisonedTransitionLockLeavesExecutingThenTheNextStepCancels) {
    const std::string id = prepare();
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        guard->poison();
    }
    auto executed = requests::control_execute(destination_params(id));
    {
        // Repaired for the rest of the suite.
        auto repair = accounts::authority::transition_lock().lock_ignoring_poison();
        accounts::authority::transition_lock().clear_poison();
    }
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error(), "account authority transition lock is poisoned");
    EXPECT_EQ(record(id).status, "executing");
    EXPECT_EQ(destination_plans(), 0);

    // Nothing moved, so the next locked step settles the record; it is
    // never left in "executing" for good.
    auto retried = requests::control_execute(destination_params(id));
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error(), "This transfer is interrupted; only a prepared transfer can be executed. " +
                                   std::string(requests::INTERRUPTED_BEFORE_MOVE));
    EXPECT_EQ(record(id).status, "interrupted");
    EXPECT_EQ(record(id).error, std::optional(std::string(requests::INTERRUPTED_BEFORE_MOVE)));
    const std::string next = prepare();
    auto executed_next = requests::control_execute(destination_params(next));
    ASSERT_TRUE(executed_next) << executed_next.error();
    EXPECT_EQ(destination_plans(), PLAN_ROWS);
}

// A stopped execution leaves one of three records, each with its way
// forward: "executing" before any row moved, "executing" with its snapshot
// and journal, or "applied" (completion is retried).
// Regression: a record of a killed execute read "executing" for ever, and
// execute refused it without naming rollback, while every stopped execute
// kept its safety snapshot. The next status read now turns it into
// "interrupted" with the next step named (rollback once rows may have
// moved, prepare and execute again when nothing did), and the snapshot of
// an execute that moved nothing is removed.
TEST_F(TransferFlow, AStepStoppedAnywhereLeavesARecordWithAWayForward) {
    enum class Forward { cancelled_by_next_step, rolled_back, completed };
    struct Case {
        const char* failpoint;
        Forward forward;
    };
    const std::vector<Case> cases = {
        {"account_transfer.execute.marked_executing", Forward::cancelled_by_next_step},
        {"account_transfer.execute.transition_locked", Forward::cancelled_by_next_step},
        {"account_transfer.execute.snapshot_taken", Forward::cancelled_by_next_step},
        {"account_transfer.execute.snapshot_recorded", Forward::cancelled_by_next_step},
        {"account_transfer.execute.fingerprinted", Forward::cancelled_by_next_step},
        {"account_transfer.execute.journal_opened", Forward::rolled_back},
        {"account_transfer.memory_record_written", Forward::rolled_back},
        {"account_transfer.memory_written", Forward::rolled_back},
        {"account_transfer.execute.applied", Forward::rolled_back},
        {"account_transfer.execute.verified", Forward::rolled_back},
        {"account_transfer.execute.receipt_written", Forward::rolled_back},
        {"account_transfer.execute.retained_written", Forward::rolled_back},
        {"account_transfer.execute.marked_applied", Forward::completed},
        {"account_transfer.execute.completion_asked", Forward::completed},
    };
    const std::string helper = test::in_build_tree(TALIX_ACCOUNT_TRANSFER_FLOW_HELPER);
    const fs::path password_file = m_dir->path() / "destination-password";
    {
        std::ofstream(password_file, std::ios::binary) << DESTINATION_PASSWORD;
        fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto env = s_keyring->child_environment();
    env.emplace_back("TALIX_OS_WORKSPACE_ROOT", m_root.string());
    env.emplace_back("XDG_DATA_HOME", m_data.string());
    env.emplace_back("TALIX_ACCOUNT_SERVICE_URL", m_service->base_url());
    env.emplace_back("TALIX_ACCOUNT_SERVICE_CA_FILE", m_service->ca_file().string());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint);
        const std::string id = prepare();
        auto stopped = test::run_to_failpoint({helper, "execute", id, std::string(DESTINATION_LOGIN),
                                               password_file.string()},
                                              c.failpoint, failpoint::Action::exit, env);
        ASSERT_TRUE(stopped) << stopped.error();
        // The stopped process left its step lock behind; the next step clears it.
        EXPECT_TRUE(fs::exists(state() / "transfer.lock"));
        switch (c.forward) {
        case Forward::cancelled_by_next_step: {
            EXPECT_EQ(record(id).status, "executing");
            EXPECT_EQ(destination_plans(), 0);
            auto status = requests::control_status({id, std::nullopt});
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(status->at("status"), "interrupted");
            EXPECT_EQ(status->at("error"), std::string(requests::INTERRUPTED_BEFORE_MOVE));
            // Nothing moved: no safety snapshot is left of this attempt.
            EXPECT_EQ(snapshot_count(), 0u);
            auto next = requests::control_rollback(destination_params(id));
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(),
                      "This transfer is interrupted; only an applied, failed or completed transfer can be rolled "
                      "back. " + std::string(requests::INTERRUPTED_BEFORE_MOVE));
            EXPECT_EQ(record(id).status, "interrupted");
            break;
        }
        case Forward::rolled_back: {
            EXPECT_EQ(record(id).status, "executing");
            EXPECT_TRUE(record(id).snapshot_id);
            auto status = requests::control_status({id, std::nullopt});
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(status->at("status"), "interrupted");
            const std::string next_step = "run `talix accounts transfer rollback --transfer " + id +
                                          " --destination-email " + std::string(DESTINATION_LOGIN) + "`";
            EXPECT_NE(status->at("error").get<std::string>().find(next_step), std::string::npos) << status->dump();
            auto refused = requests::control_execute(destination_params(id));
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().starts_with("This transfer is interrupted; only a prepared transfer can be "
                                                    "executed. Execution stopped after rows began to move. Snapshot "))
                << refused.error();
            EXPECT_NE(refused.error().find(next_step), std::string::npos) << refused.error();
            EXPECT_EQ(snapshot_count(), 1u);
            auto rolled = requests::control_rollback(destination_params(id));
            ASSERT_TRUE(rolled) << rolled.error();
            EXPECT_EQ(record(id).status, "rolled_back");
            // Regression: the rolled-back transfer's status still said to
            // run rollback.
            auto after = requests::control_status({id, std::nullopt});
            ASSERT_TRUE(after) << after.error();
            EXPECT_EQ(after->at("error"), nullptr) << after->dump();
            EXPECT_EQ(after->dump().find("rollback"), std::string::npos) << after->dump();
            break;
        }
        case Forward::completed: {
            EXPECT_EQ(record(id).status, "applied");
            auto completed = requests::control_complete(destination_params(id));
            ASSERT_TRUE(completed) << completed.error();
            EXPECT_EQ(record(id).status, "completed");
            // Leave the workspace as the next case expects it.
            auto rolled = requests::control_rollback(destination_params(id));
            ASSERT_TRUE(rolled) << rolled.error();
            break;
        }
        }
        EXPECT_EQ(destination_plans(), 0);
        EXPECT_EQ(destination_memories(), 0);
        EXPECT_FALSE(fs::exists(state() / "transfer.lock"));
        // The next case counts only its own snapshot.
        std::error_code ec;
        fs::remove_all(state() / "snapshots", ec);
        // The service lets a confirmed transfer lapse in time; here it is
        // dropped at once, so the source's pending slots stay free.
        m_service->set_transfer_status(id, "cancelled");
    }
}

}  // namespace talix::account_transfer

namespace talix::account_transfer {

using flow_test::Clock;

// Every refusal of execute before it contacts the transfer endpoints: the
// record is left as it was and nothing moves.
TEST_F(TransferFlow, ExecuteRefusalsLeaveTheRecordAndTheDataAlone) {
    struct Case {
        std::string name;
        std::function<void(requests::TransferRecord&)> change;
        std::string login;
        std::string sentence;
    };
    const std::string later = requests::stamp(Clock::now() + std::chrono::hours(1));
    std::vector<Case> cases;
    // An "executing" record is settled under the lock first (see
    // AStepStoppedAnywhereLeavesARecordWithAWayForward).
    for (std::string status : {"applied", "failed", "completed", "cancelled", "rolled_back", "interrupted"}) {
        cases.push_back({status, [status](requests::TransferRecord& r) {
                             r.status = status;
                             r.snapshot_id = "snap-1";
                         },
                         std::string(DESTINATION_LOGIN),
                         // Regression: the stored code was the word ("This
                         // transfer is rolled_back; …").
                         "This transfer is " + (status == "rolled_back" ? std::string("rolled back") : status) +
                             "; only a prepared transfer can be executed."});
    }
    cases.push_back({"expiry unreadable", [](auto& r) { r.expires_at = "tomorrow"; }, std::string(DESTINATION_LOGIN),
                     "The transfer expiry is unreadable"});
    cases.push_back({"expired now", [](auto& r) { r.expires_at = requests::stamp(Clock::now() - std::chrono::seconds(1)); },
                     std::string(DESTINATION_LOGIN), "The prepared transfer expired; run prepare again."});
    cases.push_back({"expired, written with an offset",
                     [](auto& r) {
                         // An hour from now in UTC digits, but two hours east:
                         // an hour ago.
                         const auto digits = requests::stamp(Clock::now() + std::chrono::hours(1));
                         r.expires_at = digits.substr(0, 19) + "+02:00";
                     },
                     std::string(DESTINATION_LOGIN), "The prepared transfer expired; run prepare again."});
    cases.push_back({"login refused", [](auto&) {}, "-ada@example.com", "The destination sign-in name is required"});
    cases.push_back({"source not canonical", [](auto& r) { r.source = "account.08"; }, std::string(DESTINATION_LOGIN),
                     "account authority reference is not canonical"});
    cases.push_back({"another destination", [](auto& r) { r.destination = "account.9"; },
                     std::string(DESTINATION_LOGIN), "The signed-in account is not the destination named at prepare"});
    cases.push_back({"consent changed", [](auto& r) { r.preview_hash = std::string(64, 'a'); },
                     std::string(DESTINATION_LOGIN),
                     "The data changed since prepare, so consent no longer applies. Nothing was moved; run prepare "
                     "again."});
    cases.push_back({"sign-in of the source", [](auto&) {}, std::string(SOURCE_LOGIN),
                     "That sign-in belongs to a different account than the destination"});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "aat_refused_" + std::to_string(n++);
        requests::TransferRecord r = planted(id, "prepared");
        c.change(r);
        rewrite(r);
        const bool source_login = c.login == SOURCE_LOGIN;
        auto executed = requests::control_execute(
            {id, c.login, password(source_login ? SOURCE_PASSWORD : DESTINATION_PASSWORD)});
        ASSERT_FALSE(executed);
        EXPECT_EQ(executed.error(), c.sentence);
        EXPECT_EQ(record(id), r);
        EXPECT_EQ(destination_plans(), 0);
        EXPECT_FALSE(fs::exists(state() / "transfer.lock"));
    }
}

// The sentences of the other actions' own checks.
TEST_F(TransferFlow, RefusalsOfPrepareStatusRollbackAndComplete) {
    auto status = requests::control_status({std::nullopt, std::nullopt});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "No account transfer has been started on this computer");

    struct Case {
        std::string name;
        std::function<Result<json::Value>()> act;
        std::string sentence;
    };
    auto plant = [this](const std::string& id, std::string state,
                        const std::function<void(requests::TransferRecord&)>& change = {}) {
        requests::TransferRecord r = planted(id, std::move(state));
        if (change) change(r);
        rewrite(r);
        return id;
    };
    auto prepare_with = [](std::string source_login, std::string destination_login,
                           std::optional<std::string> source_name, std::string_view typed) {
        return [=] {
            return requests::control_prepare({std::string(SOURCE), source_login, destination_login, password(typed),
                                              source_name});
        };
    };
    const std::vector<Case> cases = {
        {"prepare: a login refused", prepare_with("sam @example.com", std::string(DESTINATION_LOGIN), std::nullopt,
                                                  SOURCE_PASSWORD),
         "A sign-in name and destination email are required"},
        {"prepare: source name of 65 characters",
         prepare_with(std::string(SOURCE_LOGIN), std::string(DESTINATION_LOGIN), std::string(65, 'n'), SOURCE_PASSWORD),
         "The source name must be 1 to 64 printable characters"},
        {"prepare: derived source name empty",
         prepare_with("@example.com", std::string(DESTINATION_LOGIN), std::nullopt, SOURCE_PASSWORD),
         "The source name must be 1 to 64 printable characters"},
        {"prepare: session of another account",
         prepare_with(std::string(DESTINATION_LOGIN), std::string(DESTINATION_LOGIN), std::nullopt,
                      DESTINATION_PASSWORD),
         "That sign-in belongs to a different account than the source you named"},
        {"status: service login refused",
         [&] {
             plant("aat_status", "prepared");
             return requests::control_status(
                 {"aat_status", requests::StatusCredentials{"a b", password(DESTINATION_PASSWORD)}});
         },
         "The sign-in name is required for a service status"},
        {"rollback: a prepared transfer",
         [&] { return requests::control_rollback(destination_params(plant("aat_rb_prepared", "prepared"))); },
         "This transfer is prepared; only an applied, failed or completed transfer can be rolled back."},
        // Regression: a second rollback answered "This transfer is
        // rolled_back; only an applied, failed or completed transfer can be
        // rolled back."
        {"rollback: a transfer rolled back already",
         [&] {
             return requests::control_rollback(destination_params(
                 plant("aat_rb_again", "rolled_back", [](auto& r) { r.applied_at = r.created_at; })));
         },
         "This transfer was rolled back already; nothing of it is left to remove."},
        {"rollback: an executing transfer with no journal",
         [&] {
             return requests::control_rollback(destination_params(plant(
                 "aat_rb_executing", "executing", [](auto& r) { r.snapshot_id = "snap-1"; })));
         },
         "This transfer is interrupted; only an applied, failed or completed transfer can be rolled back. " +
             std::string(requests::INTERRUPTED_BEFORE_MOVE)},
        {"rollback: no timing and no journal",
         [&] { return requests::control_rollback(destination_params(plant("aat_rb_untimed", "failed"))); },
         "This transfer has no recorded timing and no journal, so it cannot be rolled back"},
        {"rollback: timing unreadable",
         [&] {
             return requests::control_rollback(destination_params(
                 plant("aat_rb_unreadable", "failed", [](auto& r) { r.started_at = "last week"; })));
         },
         "The transfer's timing is unreadable"},
        {"rollback: login refused",
         [&] {
             const std::string id = plant("aat_rb_login", "applied", [](auto& r) { r.applied_at = r.created_at; });
             return requests::control_rollback({id, "a\tb", password(DESTINATION_PASSWORD)});
         },
         "The destination sign-in name is required"},
        {"rollback: session of the source",
         [&] {
             const std::string id = plant("aat_rb_other", "applied", [](auto& r) { r.applied_at = r.created_at; });
             return requests::control_rollback({id, std::string(SOURCE_LOGIN), password(SOURCE_PASSWORD)});
         },
         "That sign-in belongs to a different account than this transfer's destination"},
        {"complete: a failed transfer",
         [&] { return requests::control_complete(destination_params(plant("aat_cp_failed", "failed"))); },
         "This transfer is failed; only an applied transfer (moved and verified, but not yet confirmed at the "
         "service) can retry completion."},
        {"complete: no receipt hash",
         [&] { return requests::control_complete(destination_params(plant("aat_cp_unreceipted", "applied"))); },
         "This transfer has no recorded receipt hash"},
        {"complete: login refused",
         [&] {
             const std::string id =
                 plant("aat_cp_login", "applied", [](auto& r) { r.receipt_hash = std::string(64, 'b'); });
             return requests::control_complete({id, "", password(DESTINATION_PASSWORD)});
         },
         "The destination sign-in name is required"},
        {"complete: session of the source",
         [&] {
             const std::string id =
                 plant("aat_cp_other", "applied", [](auto& r) { r.receipt_hash = std::string(64, 'b'); });
             return requests::control_complete({id, std::string(SOURCE_LOGIN), password(SOURCE_PASSWORD)});
         },
         "That sign-in belongs to a different account than this transfer's destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.act();
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_FALSE(fs::exists(state() / "transfer.lock"));
    }
}

TEST_F(TransferFlow, PreviewOfABlockedWorkspaceIsReportedAndPrepareRefusesIt) {
    exec("CREATE TABLE planted (owner_account_ref TEXT); INSERT INTO planted VALUES ('account.8')");
    auto preview = requests::control_preview(std::string(SOURCE));
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["blocked"], true);
    EXPECT_TRUE(preview->contains("plan"));
    auto prepared = requests::control_prepare({std::string(SOURCE), std::string(SOURCE_LOGIN),
                                               std::string(DESTINATION_LOGIN), password(SOURCE_PASSWORD),
                                               std::nullopt});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Unknown account data blocks this transfer; see `talix accounts transfer preview`.");
    auto refused = requests::control_preview("account.08");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "account authority reference is not canonical");
}

}  // namespace talix::account_transfer

namespace talix::account_transfer {

using Route = test::AccountServiceStandin::Route;
using Fault = test::AccountServiceStandin::Fault;

// What the account service and the state folder can make of one execution:
// a refusal before anything moved leaves the record prepared or cancelled;
// a failure of the snapshot cancels it; a failure of the move fails it with
// the rollback hint.
TEST_F(TransferFlow, ServiceAndStateFolderOutcomesOfOneExecution) {
    struct Case {
        std::string name;
        std::function<void(const std::string& id)> arrange;
        std::string sentence;  // the start of the error
        std::string status;
    };
    const std::vector<Case> cases = {
        {"confirmation refused",
         [&](const std::string&) {
             m_service->fail_next(Route::transfer_confirm,
                                  Fault::answer(403, R"({"ok":false,"error":{"code":"transfer_reauthentication_failed"}})"));
         },
         "The password was not accepted.", "prepared"},
        {"approval expired",
         [&](const std::string&) { m_service->set_approval_lifetime(-5); },
         "The approval token has expired", "cancelled"},
        {"service state not both confirmed",
         [&](const std::string& id) {
             m_service->fail_next(Route::transfer_status,
                                  Fault::answer(200, R"({"ok":true,"transfer":{"transferId":")" + id +
                                                         R"(","status":"pending"}})"));
         },
         "The service reports the transfer as pending; nothing was moved.", "cancelled"},
        {"snapshot folder unusable",
         [&](const std::string&) { std::ofstream(state() / "snapshots") << "not a folder"; },
         "The safety snapshot failed, so nothing was moved: ", "cancelled"},
        {"journal folder unusable",
         [&](const std::string&) { std::ofstream(state() / "journals") << "not a folder"; },
         "", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = prepare();
        c.arrange(id);
        auto executed = requests::control_execute(destination_params(id));
        m_service->set_approval_lifetime(600);
        for (const char* folder : {"snapshots", "journals"})
            if (fs::is_regular_file(state() / folder)) fs::remove(state() / folder);
        ASSERT_FALSE(executed);
        EXPECT_TRUE(executed.error().starts_with(c.sentence)) << executed.error();
        const auto r = record(id);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(destination_plans(), 0);
        if (c.status == "prepared") {
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_EQ(r.error, std::optional(executed.error()));
            EXPECT_EQ(r.started_at.has_value(), c.name.find("folder") != std::string::npos);
        }
        if (c.status == "failed") {
            ASSERT_TRUE(r.snapshot_id);
            EXPECT_TRUE(executed.error().ends_with(
                ". Snapshot " + *r.snapshot_id + " holds the earlier state: run `talix accounts transfer rollback "
                "--transfer " + id + " --destination-email " + std::string(DESTINATION_LOGIN) + "`, or run prepare and execute again to resume \u2014 rows this attempt already "
                "moved are recognised and skipped, not duplicated."))
                << executed.error();
        }
        if (c.status != "prepared") EXPECT_EQ(m_service->transfer(id)->status, "cancelled");
        m_service->set_transfer_status(id, "cancelled");
    }
}

TEST_F(TransferFlow, CompletionRefusedThreeTimesStaysAppliedUntilRetried) {
    const std::string id = prepare();
    for (int i = 0; i < 3; ++i)
        m_service->fail_next(Route::transfer_complete,
                             Fault::answer(503, R"({"ok":false,"error":{"code":"unavailable"}})"));
    auto step = step_context(Clock::now());
    auto executed = requests::execute(step->context, destination_params(id));
    ASSERT_TRUE(executed) << executed.error();
    EXPECT_EQ((*executed)["status"], "applied");
    EXPECT_EQ((*executed)["serverCompleted"], false);
    const std::string note =
        "The move is verified, but the service could not record completion: The account service refused the "
        "request (unavailable, 503).";
    EXPECT_EQ((*executed)["serverNote"], note);
    EXPECT_EQ(m_service->transfer(id)->completions, 0u);
    EXPECT_EQ(record(id).status, "applied");
    EXPECT_EQ(record(id).error, std::optional(note));
    EXPECT_EQ(destination_plans(), PLAN_ROWS);

    auto completed = requests::control_complete(destination_params(id));
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ((*completed)["serverCompleted"], true);
    EXPECT_EQ((*completed)["retainedUntil"], m_service->transfer(id)->retention_until);
    EXPECT_EQ(record(id).status, "completed");
    EXPECT_FALSE(record(id).error);

    // A transfer the service already shows completed is recorded so without
    // confirming again.
    auto r = record(id);
    r.status = "applied";
    rewrite(r);
    const auto confirmations = m_service->transfer(id)->confirmations;
    auto again = requests::control_complete(destination_params(id));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["message"], "The service had already recorded completion.");
    EXPECT_EQ(m_service->transfer(id)->confirmations, confirmations);
    EXPECT_EQ(record(id).status, "completed");
}

}  // namespace talix::account_transfer
