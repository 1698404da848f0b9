// Scheduled runs as Ruvek turns on the scripted loopback provider, through
// the worker's tick: the reply reaches the phone conversation's outbox under
// ids derived from the run, every other ending is recorded with its code,
// and a cancel, a sign-out or the program's exit during a slow run ends it
// as it should.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "crypto/sha256.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"
#include "memory/ledger/fixture.h"
#include "ondova/messages/outbox.h"
#include "scheduler/execution.h"
#include "scheduler/runs.h"
#include "scheduler/worker.h"
#include "sessions/schema.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"
#include "scheduler_fixture.h"
#include "support/open_descriptors.h"
#include "support/sql_elsewhere.h"
#include "workspace/database.h"

namespace talix::scheduler::execution_test {

using testing::SchedulerSuite;
using testing::DEVICE_TEXT;
using testing::answer;
using testing::ScriptedTurn;

// Holds the provider's answer until the test lets it go (bounded).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;

    void arrive_and_wait() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class ExecutionTest : public SchedulerSuite {
protected:
    void SetUp() override {
        SchedulerSuite::SetUp();
        if (HasFatalFailure()) return;
        m_conversation = seed_conversation();
        const auto created = create(ruvek_input(m_conversation));
        m_schedule = created.value("scheduleId", "");
    }

    // Queues a manual run through the command; its id.
    std::string run_now(const std::string& key = "click-0001") {
        auto run = call("run_schedule_now", {{"input", {{"scheduleId", m_schedule}, {"idempotencyKey", key}}}});
        EXPECT_TRUE(run.ok) << run.error();
        return run.value.value("runId", "");
    }

    void tick() { worker::run_tick(*m_states, *m_state); }

    std::string column(const std::string& run_id, const std::string& expression) {
        return text("SELECT " + expression + " FROM scheduler_runs WHERE run_id = '" + run_id + "'").value_or("-");
    }

    std::vector<ondova::messages::OndovaMessagesOutboxItem> replies() {
        auto database = db();
        auto items = ondova::messages::load_ondova_messages_outbox_under_authority(database, authority(), std::nullopt);
        EXPECT_TRUE(items) << items.error();
        std::vector<ondova::messages::OndovaMessagesOutboxItem> out;
        if (!items) return out;
        for (auto& item : *items)
            if (item.event.payload.domain == "conversations.messages") out.push_back(std::move(item));
        return out;
    }

    std::string m_conversation;
    std::string m_schedule;
};

TEST_F(ExecutionTest, ACompletedRunQueuesItsReplyUnderIdsDerivedFromTheRun) {
    m_provider->push(answer("Here is your day."));
    const std::string run_id = run_now();
    tick();
    EXPECT_EQ(column(run_id, "status || '|' || sync_status || '|' || IFNULL(error_code, '-')"), "completed|queued|-");
    const auto items = replies();
    ASSERT_EQ(items.size(), 1u);
    const std::string h = talix::crypto::sha256_hex(run_id);
    EXPECT_EQ(items[0].idempotency_key, "scheduler.result." + h.substr(0, 24));
    EXPECT_EQ(items[0].receipt_id, column(run_id, "sync_receipt_id"));
    const json::Value& data = items[0].event.payload.data;
    EXPECT_EQ(data["messageId"], "message.talix.schedule." + h.substr(0, 24));
    EXPECT_EQ(data["requestId"], "request.talix.schedule." + h.substr(24, 24));
    EXPECT_EQ(data["text"], "Here is your day.");
    EXPECT_EQ(data["senderAgentId"], "ruvek");
    EXPECT_EQ(data["conversationId"], m_conversation);
    EXPECT_EQ(items[0].event.correlation_id, "correlation." + h.substr(0, 24));
    EXPECT_EQ(items[0].event.causation_id, column(run_id, "request_id"));
    // The prompt went to the provider as the turn's user message.
    ASSERT_EQ(m_provider->request_count(), 1u);
    EXPECT_NE(m_provider->requests()[0].dump().find("Summarize my day"), std::string::npos);
    EXPECT_FALSE(column(run_id, "ruvek_run_id").empty());
    EXPECT_EQ(text("SELECT last_run_at FROM scheduler_schedules"), now_text());
    const auto runtime = m_state->runtime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->status, "ready");
    EXPECT_EQ(runtime->detail, "Scheduler worker is active for the current account.");
}

TEST_F(ExecutionTest, EndingsOtherThanCompletionAreRecordedWithTheirCode) {
    ScriptedTurn refused;
    refused.error_status = 400;
    refused.error_body = R"({"error":{"message":"bad request","type":"invalid_request_error"}})";
    m_provider->push(refused);
    const std::string failed = run_now("click-0001");
    tick();
    EXPECT_EQ(column(failed, "status"), "failed");
    EXPECT_NE(column(failed, "error_code"), "-");
    EXPECT_TRUE(replies().empty());

    // A schedule paused after the claim: the run stops before preparation.
    advance(1);
    const std::string paused = run_now("click-0002");
    auto database = db();
    ASSERT_TRUE(storage::claim_queued_runs(database, 7, 3));
    exec("UPDATE scheduler_schedules SET enabled = 0, state = 'paused'");
    execution::execute_claimed_run(*m_state, *m_states, *storage::load_run(database, paused, 7), authority());
    EXPECT_EQ(column(paused, "status || '|' || error_code || '|' || error_message"),
              "failed|authority_or_schedule_changed|The schedule was disabled or deleted before execution.");
    exec("UPDATE scheduler_schedules SET enabled = 1, state = 'active'");

    // Without the Ruvek runtime the run fails at once.
    advance(1);
    const std::string orphan = run_now("click-0003");
    ASSERT_TRUE(storage::claim_queued_runs(database, 7, 3));
    auto bare = std::make_shared<dispatcher::StateRegistry>();
    execution::execute_claimed_run(*m_state, *bare, *storage::load_run(database, orphan, 7), authority());
    EXPECT_EQ(column(orphan, "status || '|' || error_code"), "failed|ruvek_runtime_unavailable");
}

// Regression: a run cancelled while it ran ended "failed" and counted among
// the failed runs; it is recorded as cancelled.
TEST_F(ExecutionTest, CancellingASlowRunStopsItWithoutAReply) {
    Gate gate;
    ScriptedTurn slow = answer("Too late.");
    slow.before_answer = [&] { gate.arrive_and_wait(); };
    m_provider->push(slow);
    const std::string run_id = run_now();
    std::thread worker([&] { tick(); });
    ASSERT_TRUE(gate.wait_reached());
    const auto cancelled = call("cancel_schedule_run", {{"input", {{"runId", run_id}}}});
    gate.release();
    worker.join();
    ASSERT_TRUE(cancelled.ok) << cancelled.error();
    EXPECT_EQ(cancelled.value["status"], "cancelling");
    EXPECT_EQ(cancelled.value["cancellationRequested"], true);
    EXPECT_EQ(column(run_id, "status || '|' || error_code || '|' || error_message"),
              "cancelled|cancelled|The schedule run was cancelled before result delivery.");
    EXPECT_EQ(column(run_id, "cancellation_requested"), "1");
    const auto snapshot = call("read_scheduler_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["failedRunCount"], 0);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = '" + column(run_id, "ruvek_run_id") + "'"),
              "cancelled");
}

TEST_F(ExecutionTest, ASignOutDuringTheRunQuarantinesItAndQueuesNothing) {
    ScriptedTurn slow = answer("For somebody else.");
    slow.before_answer = [&] { sign_out(); };
    m_provider->push(slow);
    const std::string run_id = run_now();
    tick();
    EXPECT_EQ(column(run_id, "status || '|' || error_code"), "quarantined|account_changed");
    EXPECT_EQ(column(run_id, "error_message"),
              "Account authority changed during execution; no result was synchronized.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'desktop-outbox' AND "
                    "receipt_id IN (SELECT sync_receipt_id FROM scheduler_runs)"),
              0);
    EXPECT_EQ(m_state->runtime()->status, "quarantined");
}

// Regression: a cancel that came between the reply's delivery and the run's
// completion recorded "cancelled before result delivery" although the reply
// was already queued to the phone.
TEST_F(ExecutionTest, ARunWhoseReplyWasDeliveredIsCompletedEvenIfCancelledMeanwhile) {
    m_provider->push(answer("Delivered anyway."));
    const std::string run_id = run_now();
    // The cancel request lands inside the delivery's own transaction.
    exec("CREATE TRIGGER cancel_during_delivery AFTER INSERT ON ondova_continuity_receipts BEGIN "
         "UPDATE scheduler_runs SET cancellation_requested = 1, status = 'cancelling' WHERE run_id = '" + run_id +
         "'; END");
    tick();
    EXPECT_EQ(column(run_id, "status || '|' || sync_status"), "completed|queued");
    EXPECT_EQ(replies().size(), 1u);
}

// Regression: an ending whose write failed was dropped and the run stayed
// "running" until the next process start.
TEST_F(ExecutionTest, AnEndingThatCouldNotBeWrittenIsWrittenAtTheNextTick) {
    const std::string run_id = run_now();
    auto database = db();
    ASSERT_TRUE(storage::claim_queued_runs(database, 7, 3));
    SchedulerState unreachable(m_root / "missing" / "workspace", DEVICE_TEXT, m_states.get());
    execution::record_ending(unreachable, run_id, 7, "failed", "ruvek_execution_failed", "The engine stopped.");
    EXPECT_EQ(column(run_id, "status"), "running");
    ASSERT_EQ(execution::pending_endings().size(), 1u);
    // Recovery must not take it first: this process already recovered.
    ASSERT_TRUE(storage::recover_interrupted_runs(database, 8));
    m_state->recovery_done_accounts().insert(7);
    tick();
    EXPECT_EQ(column(run_id, "status || '|' || error_code"), "failed|ruvek_execution_failed");
    EXPECT_TRUE(execution::pending_endings().empty());
}

TEST_F(ExecutionTest, TheFirstTickRecoversInterruptedRunsAndAtMostThreeAreClaimed) {
    std::vector<std::string> runs;
    for (int i = 0; i < 4; ++i) {
        m_provider->push(answer("Reply " + std::to_string(i)));
        runs.push_back(run_now("click-000" + std::to_string(i)));
        advance(1);
    }
    exec("UPDATE scheduler_runs SET status = 'running' WHERE run_id = '" + runs[0] + "'");
    tick();
    EXPECT_EQ(column(runs[0], "status || '|' || error_code"), "failed|process_restarted");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(column(runs[i], "status"), "completed") << i;
    EXPECT_EQ(replies().size(), 3u);
    // Recovery happens once per account and process.
    exec("UPDATE scheduler_runs SET status = 'running' WHERE run_id = '" + runs[1] + "'");
    tick();
    EXPECT_EQ(column(runs[1], "status"), "running");
    EXPECT_EQ(worker::tray_summary(), "scheduler inactive");
}

// Ticks that find nothing changed since the last whole one skip the queue
// and the claims; what they must not lose: a schedule that falls due while
// nothing is written, a run queued by a command and a schedule moved by
// another connection or another process, each run once.
TEST_F(ExecutionTest, QuietTicksStillRunWhatFallsDueAndWhatAnotherConnectionWrote) {
    const auto runs = [&] { return text("SELECT COUNT(*) FROM scheduler_runs").value_or("-"); };
    const auto due_in = [&](std::int64_t seconds) {
        exec("UPDATE scheduler_schedules SET next_run_at = '" +
             timing::format_seconds_z(timing::UtcTime{m_clock_seconds.load() + seconds, 0}) + "'");
    };
    due_in(120);
    tick();
    ASSERT_EQ(runs(), "0");
    const auto ready = [&] {
        const auto runtime = m_state->runtime();
        return runtime && runtime->status == "ready" &&
               runtime->detail == "Scheduler worker is active for the current account.";
    };
    struct Case {
        std::string name;
        std::function<void()> between;
        std::string runs_after;
    };
    const std::vector<Case> cases = {
        {"nothing changed, nothing due", [] {}, "0"},
        {"a second before its time", [&] { advance(119); }, "0"},
        {"its time reached without a write", [&] {
             advance(1);
             m_provider->push(answer("Due now."));
         }, "1"},
        {"quiet again after the run", [] {}, "1"},
        {"a manual run queued by a command", [&] {
             m_provider->push(answer("Asked for."));
             run_now("click-quiet");
         }, "2"},
        {"moved into the past by another connection", [&] {
             m_provider->push(answer("Moved."));
             due_in(-1);
         }, "3"},
        {"moved into the past by another process", [&] {
             m_provider->push(answer("Moved elsewhere."));
             ::talix::test::commit_in_another_process(workspace::database_path(m_root),
                                         "UPDATE scheduler_schedules SET next_run_at = '" +
                                             timing::format_seconds_z(timing::UtcTime{m_clock_seconds.load() - 2, 0}) +
                                             "'");
         }, "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.between();
        tick();
        EXPECT_EQ(runs(), c.runs_after);
        EXPECT_TRUE(ready());
        tick();
        EXPECT_EQ(runs(), c.runs_after) << "a run queued twice";
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM scheduler_runs WHERE status = 'completed'"), "4");
}

TEST_F(ExecutionTest, SignedOutTheTickIsIdleAndTouchesNothing) {
    run_now();
    sign_out();
    tick();
    const auto runtime = m_state->runtime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->status, "quarantined");
    EXPECT_EQ(runtime->detail, "Schedules are idle until an authorized Corvantis account is active.");
    EXPECT_EQ(text("SELECT status FROM scheduler_runs"), "queued");
}

// The tick indexes and projects on one connection to the account's memory
// database and keeps it for the next tick instead of opening the file anew;
// once the account signs out, another one signs in or the file is removed,
// nothing holds the first account's file open any more.
// A home without transcripts: the tick has nothing to index.
class IdleTickTest : public SchedulerSuite {
protected:
    void SetUp() override {
        SchedulerSuite::SetUp();
        if (HasFatalFailure()) return;
        const std::filesystem::path home = m_dir->path() / "home";
        std::filesystem::create_directories(home);
        m_env.set("HOME", home.string());
    }
    void tick() { worker::run_tick(*m_states, *m_state); }
    // One value of account 7's index, read on a connection of its own ("-"
    // for none).
    std::string read_index(const std::string& sql) {
        const auto memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
        auto db = ::talix::storage::Connection::open(memory_db.string(), {});
        if (!db) return "open failed: " + db.error();
        auto value = db->query_one(sql, [](const ::talix::storage::Statement& row) { return row.column_optional_text(0); });
        if (!value) return "query failed: " + value.error();
        return *value && **value ? ***value : "-";
    }
};

TEST_F(IdleTickTest, TheTickKeepsOneMemoryConnectionOnlyWhileTheAccountStays) {
    const std::filesystem::path memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"signed out", [&] { sign_out(); }},
        {"another account signed in", [&] { sign_in(8); }},
        {"its memory database removed",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"})
                 std::filesystem::remove(memory_db.string() + suffix);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sign_in(7);
        std::filesystem::create_directories(memory_db.parent_path());
        ASSERT_TRUE(memory::ledger::MemoryStore::open(memory_db.string()));
        ASSERT_EQ(test::descriptors_on(memory_db), 0);
        tick();
        ASSERT_EQ(m_state->runtime()->status, "ready");
        EXPECT_EQ(test::descriptors_on(memory_db), 1);
        tick();
        EXPECT_EQ(test::descriptors_on(memory_db), 1);
        {
            auto store = memory::ledger::MemoryStore::open_migrated_once(memory_db.string());
            ASSERT_TRUE(store) << store.error();
            EXPECT_TRUE(store->connection().reused());
            EXPECT_EQ(test::descriptors_on(memory_db), 1);
        }
        c.change();
        tick();
        EXPECT_EQ(test::descriptors_on(memory_db), 0);
    }
}

// A ledger upgraded with notes already indexed gets its word index from the
// ticks, in steps that leave the ledger to other writers in between: a
// writer holding the ledger through a tick costs that tick's step only, and
// the build goes on after it.
TEST_F(IdleTickTest, TheTicksBuildTheNotesWordIndexAfterAnUpgrade) {
    const std::filesystem::path memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    sign_in(7);
    std::filesystem::create_directories(memory_db.parent_path());
    {
        auto store = memory::ledger::MemoryStore::open(memory_db.string());
        ASSERT_TRUE(store) << store.error();
        for (int i = 0; i < 40; ++i) {
            auto record = memory::ledger::testing_support::valid_record("memory.fact." + std::to_string(i),
                                                                        "event.memory." + std::to_string(i));
            record.title = "Harbor crossing " + std::to_string(i);
            auto written = store->write(std::move(record), std::nullopt);
            ASSERT_TRUE(written) << written.error();
        }
        auto& db = store->connection();
        ASSERT_TRUE(memory::ledger::refresh_search_index(db, 1000));
        // As an older program left it: every record indexed, no word index.
        ASSERT_TRUE(db.exec("INSERT INTO memory_search_words (memory_search_words) VALUES ('delete-all');"
                            " UPDATE memory_search_words_build SET last_doc = 0, complete = 0"));
    }
    const std::string words_sql =
        "SELECT COUNT(*) FROM memory_search_words WHERE memory_search_words MATCH 'harbor'";
    {
        auto holder = ::talix::storage::Connection::open(memory_db.string(), {});
        ASSERT_TRUE(holder) << holder.error();
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        tick();
        ASSERT_TRUE(holder->exec("ROLLBACK"));
    }
    EXPECT_EQ(read_index("SELECT last_doc || ',' || complete FROM memory_search_words_build"), "0,0");
    for (int i = 0; i < 20 && read_index("SELECT complete FROM memory_search_words_build") != "1"; ++i) tick();
    EXPECT_EQ(read_index("SELECT complete FROM memory_search_words_build"), "1");
    EXPECT_EQ(read_index(words_sql), "40");
}

// Once nothing is attached, present or waiting for its project, ticks stop
// reading the index while nobody writes it. Whatever then changes it, after
// several such ticks, is still taken up by the very next tick: a session
// written by another connection, another process or through the tick's own
// kept connection,
// a file restored in place of the index, and a transcript folder that
// appears in the home folder.
TEST_F(IdleTickTest, AnIndexAtRestStillTakesUpWhatChangesAtTheNextTick) {
    namespace fs = std::filesystem;
    const fs::path memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    const fs::path home = m_dir->path() / "home";
    sign_in(7);
    fs::create_directories(memory_db.parent_path());
    ASSERT_TRUE(memory::ledger::MemoryStore::open(memory_db.string()));
    const fs::path transcript = m_dir->path() / "kept" / "a.jsonl";
    fs::create_directories(transcript.parent_path());
    std::ofstream(transcript) << "{}\n";
    exec("INSERT INTO projects(id,name,kind,source_path,status,owner_account_ref,tombstone,updated_at) "
         "VALUES('proj','Billing','code','/work/billing','active','account.7',0,'t')");
    const auto other = [&](const std::string& sql) {
        auto db = ::talix::storage::Connection::open(memory_db.string(), {});
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec(sql)) << sql;
    };
    const auto read = [&](const std::string& sql) { return read_index(sql); };
    const std::string gone = "INSERT INTO runtime_sessions(id,runtime,session_id,file_path) "
                             "VALUES('s','codex','s','" + (m_dir->path() / "gone.jsonl").string() + "')";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string check;  // a query on the index after the next tick
        std::string expected;
    };
    const Case cases[] = {
        {"a present session whose file is gone, from another connection", [&] { other(gone); },
         "SELECT source_state FROM runtime_sessions WHERE id='s'", "missing"},
        {"the same from another process", [&] { ::talix::test::commit_in_another_process(memory_db, gone); },
         "SELECT source_state FROM runtime_sessions WHERE id='s'", "missing"},
        {"the same written through the tick's kept connection",
         [&] {
             auto store = memory::ledger::MemoryStore::open_migrated_once(memory_db.string());
             ASSERT_TRUE(store) << store.error();
             ASSERT_TRUE(store->connection().reused());
             ASSERT_TRUE(store->connection().exec(gone));
         },
         "SELECT source_state FROM runtime_sessions WHERE id='s'", "missing"},
        {"a session waiting for its project",
         [&] {
             other("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd,source_state) "
                   "VALUES('s','codex','s','/nowhere','/work/billing/api','missing')");
         },
         "SELECT project_id FROM runtime_sessions WHERE id='s'", "proj"},
        {"a present session waiting for its thread",
         [&] {
             other("INSERT INTO runtime_sessions(id,runtime,session_id,file_path) VALUES('s','codex','s','" +
                   transcript.string() + "')");
         },
         "SELECT projection_version FROM runtime_sessions WHERE id='s'", "1"},
        {"the index restored from a copy",
         [&] {
             const fs::path copy = memory_db.string() + ".restored";
             {
                 auto store = memory::ledger::MemoryStore::open(copy.string());
                 ASSERT_TRUE(store) << store.error();
                 ASSERT_TRUE(sessions::migrate(store->connection()));
                 ASSERT_TRUE(store->connection().exec(gone));
                 ASSERT_TRUE(store->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
             }
             for (const char* suffix : {"-wal", "-shm"}) {
                 fs::remove(copy.string() + suffix);
                 fs::remove(memory_db.string() + suffix);
             }
             fs::rename(copy, memory_db);
         },
         "SELECT source_state FROM runtime_sessions WHERE id='s'", "missing"},
        {"a transcript folder appears in the home folder",
         [&] {
             const fs::path file = home / ".claude" / "projects" / "p" / "0b4f3e1c-8f5e-4d7a-9f00-1234567890ab.jsonl";
             fs::create_directories(file.parent_path());
             std::ofstream(file) << R"({"type":"user","message":{"content":"plain"}})" << "\n";
         },
         "SELECT COUNT(*) FROM runtime_sessions WHERE runtime='claude' AND source_state='present'", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        other("DELETE FROM runtime_sessions");
        for (int i = 0; i < 4; ++i) tick();
        ASSERT_EQ(m_state->runtime()->status, "ready");
        c.change();
        if (HasFatalFailure()) return;
        tick();
        EXPECT_EQ(read(c.check), c.expected);
    }
}

// A home with transcripts: once the watched walk, the mapping and the
// projection have nothing left to do, ticks stop reading the index. Each
// change after a quiet stretch is still taken up by the very next tick: a
// new transcript, an appended line, a renamed and a deleted one, a project
// added that holds the sessions' folder, and a second runtime's folder
// created in the home; nothing is indexed twice.
TEST_F(IdleTickTest, AWatchedHomeAtRestStillTakesUpWhatChangesAtTheNextTick) {
    namespace fs = std::filesystem;
    const fs::path memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    const fs::path home = fs::canonical(m_dir->path() / "home");
    sign_in(7);
    fs::create_directories(memory_db.parent_path());
    ASSERT_TRUE(memory::ledger::MemoryStore::open(memory_db.string()));
    const fs::path folder = home / ".claude" / "projects" / "-work-billing-api";
    const auto transcript = [&](int n) {
        return folder / fmt::format("{:08x}-8f5e-4d7a-9f00-1234567890ab.jsonl", n);
    };
    const auto line = [](const std::string& text) {
        return R"({"type":"user","cwd":"/work/billing/api","message":{"content":")" + text + "\"}}\n";
    };
    const auto write = [](const fs::path& file, const std::string& bytes, std::ios::openmode mode) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | mode) << bytes;
    };
    write(transcript(1), line("one"), std::ios::trunc);
    write(transcript(2), line("two"), std::ios::trunc);
    const fs::path rollout = home / ".codex" / "sessions" / "2026" / "01" / "02" / "rollout-1.jsonl";
    const auto read = [&](const std::string& sql) { return read_index(sql); };
    const auto session = [&](const std::string& runtime, const fs::path& file) {
        return read("SELECT source_state || ':' || turn_count || ':' || COALESCE(project_id,'-') FROM "
                    "runtime_sessions WHERE id='" + runtime + ":" + file.string() + "'");
    };
    const auto watched_walk_rests = [&] {
        auto db = ::talix::storage::Connection::open(memory_db.string(), {});
        return db && sessions::walk_at_rest(*db);
    };
    for (int i = 0; i < 20 && !(watched_walk_rests() && session("claude", transcript(2)) == "present:1:-"); ++i)
        tick();
    ASSERT_TRUE(watched_walk_rests());
    // What each case leaves, read after its next tick (the earlier cases'
    // changes included).
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<fs::path, std::string>> expected;  // file, "state:turns:project"
    };
    const Case cases[] = {
        {"a new transcript", [&] { write(transcript(3), line("three"), std::ios::trunc); },
         {{transcript(3), "present:1:-"}, {transcript(1), "present:1:-"}}},
        {"a line appended", [&] { write(transcript(1), line("again"), std::ios::app); },
         {{transcript(1), "present:2:-"}}},
        {"a transcript renamed", [&] { fs::rename(transcript(2), transcript(4)); },
         {{transcript(2), "missing:1:-"}, {transcript(4), "present:1:-"}}},
        {"a transcript deleted", [&] { fs::remove(transcript(3)); }, {{transcript(3), "missing:1:-"}}},
        {"a project that holds the sessions' folder",
         [&] {
             exec("INSERT INTO projects(id,name,kind,source_path,status,owner_account_ref,tombstone,updated_at) "
                  "VALUES('proj','Billing','code','/work/billing','active','account.7',0,'t')");
         },
         {{transcript(1), "present:2:proj"}, {transcript(4), "present:1:proj"}}},
        {"a second runtime's folder in the home",
         [&] {
             write(rollout,
                   R"({"type":"session_meta","payload":{"session_id":"sess-1","cwd":"/elsewhere"}})"
                   "\n"
                   R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})"
                   "\n",
                   std::ios::trunc);
         },
         {{rollout, "present:1:-"}, {transcript(1), "present:2:proj"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int quiet = 0; quiet < 15; ++quiet) tick();
        ASSERT_EQ(m_state->runtime()->status, "ready");
        ASSERT_TRUE(watched_walk_rests());
        c.change();
        tick();
        for (const auto& [file, expected] : c.expected)
            EXPECT_EQ(session(file == rollout ? "codex" : "claude", file), expected) << file;
    }
    EXPECT_EQ(read("SELECT COUNT(*) FROM runtime_session_turns WHERE session_key='claude:" + transcript(1).string() +
                   "'"),
              "2")
        << "turns indexed twice";
}

// Two accounts take turns on one home with transcripts: the walk of the
// account signed out lets its notice descriptor go, so however often they
// switch, the process holds the descriptor of the account in use and no
// other; and a transcript written while an account was away is indexed
// once it is back (a sweep finds it: nothing read the notices meanwhile).
// Regression: each account's walk kept its descriptor and its watches after
// a switch, and took up the notices of its time away as if it had read them.
TEST_F(IdleTickTest, AnAccountSwitchedAwayLetsItsNoticesGoAndSweepsOnItsReturn) {
    namespace fs = std::filesystem;
    const fs::path home = fs::canonical(m_dir->path() / "home");
    const fs::path folder = home / ".claude" / "projects" / "-work-billing-api";
    const auto transcript = [&](int n) {
        return folder / fmt::format("{:08x}-8f5e-4d7a-9f00-1234567890ab.jsonl", n);
    };
    const auto write = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << R"({"type":"user","message":{"content":"plain"}})" << "\n";
    };
    const auto memory_db = [&](int account) {
        return m_root / "system" / "memory" / "accounts" / ("account." + std::to_string(account)) / "talix.db";
    };
    for (int account : {7, 8}) {
        fs::create_directories(memory_db(account).parent_path());
        ASSERT_TRUE(memory::ledger::MemoryStore::open(memory_db(account).string()));
    }
    const auto session = [&](int account, const fs::path& file) {
        auto db = ::talix::storage::Connection::open(memory_db(account).string(), {});
        if (!db) return "open failed: " + db.error();
        auto state = db->query_one("SELECT source_state FROM runtime_sessions WHERE id=?1",
                                   [](const ::talix::storage::Statement& row) { return row.column_text(0); },
                                   "claude:" + file.string());
        if (!state) return "query failed: " + state.error();
        return state->value_or("-");
    };
    const auto watched_walk_rests = [&](int account) {
        auto db = ::talix::storage::Connection::open(memory_db(account).string(), {});
        return db && sessions::walk_at_rest(*db);
    };
    write(transcript(0));
    // Signed out, no walk is in use (an earlier walk of this process let go).
    sign_out();
    tick();
    const int before = test::inotify_descriptors();
    int written = 0;
    for (int round = 0; round < 4; ++round) {
        for (int account : {7, 8}) {
            SCOPED_TRACE(fmt::format("round {}, account {}", round, account));
            sign_in(account);
            // What was written while this account was away is indexed once
            // its walk has settled again.
            for (int i = 0; i < 40 && !(watched_walk_rests(account) && session(account, transcript(written)) ==
                                                                          "present");
                 ++i)
                tick();
            ASSERT_EQ(m_state->runtime()->status, "ready");
            EXPECT_TRUE(watched_walk_rests(account));
            for (int n = 0; n <= written; ++n) EXPECT_EQ(session(account, transcript(n)), "present") << n;
            EXPECT_EQ(test::inotify_descriptors(), before + 1);
            // Written while this account is in use: the other finds it on
            // its return.
            write(transcript(++written));
        }
    }
    sign_out();
    tick();
    EXPECT_EQ(test::inotify_descriptors(), before);
}

// The exit ends the worker's sleep and cancels the Ruvek run it executes,
// so the program does not wait for a slow provider.
TEST_F(ExecutionTest, StopAtExitCancelsTheRunningRuvekRun) {
    Gate gate;
    ScriptedTurn slow = answer("Never delivered.");
    slow.before_answer = [&] { gate.arrive_and_wait(); };
    m_provider->push(slow);
    const std::string run_id = run_now();
    worker::start_worker(*m_states, std::chrono::hours(1));
    ASSERT_TRUE(gate.wait_reached());
    std::thread releaser([&] {
        // The provider answers once the store holds the cancellation.
        for (int i = 0; i < 6000; ++i) {
            const auto status = text("SELECT status FROM ruvek_runs WHERE run_id = (SELECT ruvek_run_id FROM "
                                     "scheduler_runs WHERE run_id = '" + run_id + "')");
            if (status && *status != "running" && *status != "queued") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        gate.release();
    });
    worker::stop_for_exit(std::chrono::seconds(60));
    releaser.join();
    EXPECT_NE(column(run_id, "status"), "completed");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = '" + column(run_id, "ruvek_run_id") + "'"),
              "cancelled");
}

}  // namespace talix::scheduler::execution_test
