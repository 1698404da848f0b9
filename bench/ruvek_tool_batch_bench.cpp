// What recording one provider reply's tool batch costs the assistant's
// store: record_tool_batch of 5 calls in a conversation of 1,000 messages
// (linkage checks, sealing of every payload and receipt, one immediate
// transaction), beside the floor: plain inserts of the same rows (one
// assistant message, 5 tool calls, 5 result messages, 6 receipts, the run's
// update) in one immediate transaction on a connection with the same
// durability settings, with unsealed payload text. Between iterations the
// batch's rows are deleted (timing paused), so every iteration sees the same
// 1,000 messages. Keys: the OS keyring (a private gnome-keyring on a private
// D-Bus session, as the tests start it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/migrations/run.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;

constexpr int CONVERSATION_MESSAGES = 1000;
constexpr int BATCH_CALLS = 5;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_tool_batch_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

void must(Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

ondova::crypto::ContinuityKeyStore& real_keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) die(started.error());
        return std::move(*started);
    }();
    static ondova::crypto::OsContinuityKeyStore store;
    return store;
}

json::Value j(const std::string& text) { return must(json::parse_strict(text), "json"); }

// A workspace database whose account.3 has one conversation of 1,000
// messages and a running run in it, and the store opened for it.
struct Fixture {
    test::TempDir dir;
    std::string path;
    std::unique_ptr<ruvek::store::RuvekStore> store;
    std::unique_ptr<ruvek::store::LiveRun> live;
    ruvek::types::RuvekRun run;
};

std::unique_ptr<Fixture> make_fixture(ondova::crypto::ContinuityKeyStore& keys) {
    auto dir = must(test::TempDir::create("ruvek-tool-batch-bench"), "temp dir");
    const std::string path = dir.file("talix.db");
    {
        auto db = must(storage::Connection::open(path), "open");
        must(db.apply_recipe(), "recipe");
        must(workspace::create_core_tables(db), "core tables");
        must(ondova::migrations::create_ledger(db), "continuity ledger");
        must(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS), "continuity schema");
        must(ruvek::migrations::apply_with_account_crypto_failpoint(db, true, keys), "assistant schema");
        must(db.exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
                     " VALUES ('default', 'signed_in', 3, '', 1, 't');"
                     "INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision,"
                     " transition_state, updated_at) VALUES ('default', 'account.3', 1, 'active', 't')"
                     " ON CONFLICT (id) DO UPDATE SET active_account_ref = 'account.3', transition_state = 'active'"),
             "authority");
    }
    auto cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys);
    auto store = std::make_unique<ruvek::store::RuvekStore>(must(
        ruvek::store::RuvekStore::open_for_authority(
            path, cipher, {.owner_account_ref = "account.3", .account_id = 3, .authority_revision = 1}),
        "store"));
    auto prepared = must(store->prepare_turn({.content = "Plan the week", .conversation_id = std::nullopt,
                                              .request_id = "bench-request", .allow_memory_read = std::nullopt}),
                         "turn");
    const auto queued = std::get<ruvek::types::QueuedRun>(prepared).run;
    must(store->connection().exec("BEGIN IMMEDIATE"), "begin");
    for (int i = 1; i < CONVERSATION_MESSAGES; ++i) {
        must(store->insert_message(queued.conversation_id, std::nullopt, std::nullopt, i % 2 ? "assistant" : "user",
                                   fmt::format("Message number {} with a few words of ordinary text", i),
                                   "completed", json::Value::object()),
             "message");
    }
    must(store->connection().exec("COMMIT"), "commit");
    auto live = std::make_unique<ruvek::store::LiveRun>("account.3", queued.run_id);
    const auto running = must(store->claim_run(queued.run_id), "claim");
    return std::make_unique<Fixture>(Fixture{std::move(dir), path, std::move(store), std::move(live), running});
}

ruvek::types::ProviderChatResponse batch_reply() {
    ruvek::types::ProviderChatResponse reply{.provider = "openai", .model = "gpt-test", .content = std::nullopt,
                                             .tool_calls = {}, .response_id = std::string("resp-1"),
                                             .reported_model = std::nullopt,
                                             .usage = j(R"({"prompt_tokens":1200,"completion_tokens":80})")};
    for (int i = 0; i < BATCH_CALLS; ++i) {
        reply.tool_calls.push_back({fmt::format("call-{}", i), "fs.read", j(fmt::format(R"({{"path":"notes/{}.md"}})", i))});
    }
    return reply;
}

std::vector<ruvek::types::RuvekToolExchangeRecord> batch_records(const ruvek::types::ProviderChatResponse& reply) {
    std::vector<ruvek::types::RuvekToolExchangeRecord> out;
    for (const auto& call : reply.tool_calls) {
        out.push_back({.call = call, .status = "completed", .summary = "read the note", .error_message = std::nullopt,
                       .output = j(R"({"lines":12})"), .provider_result = j(R"({"text":"twelve lines of notes"})"),
                       .proof = j(R"({"bytes":240})"), .approval_preview = std::nullopt});
    }
    return out;
}

// Removes what one batch added, so the next iteration starts the same.
void forget_batch(storage::Connection& db, const std::string& run_id) {
    must(db.execute("DELETE FROM ruvek_receipts WHERE run_id = ?1 AND kind IN ('tool', 'provider')"
                    " AND status != 'running'",
                    run_id),
         "forget receipts");
    must(db.execute("DELETE FROM ruvek_tool_calls WHERE run_id = ?1", run_id), "forget calls");
    must(db.execute("DELETE FROM ruvek_messages WHERE run_id = ?1", run_id), "forget messages");
}

void BM_RecordToolBatch_RealKeyring(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    const auto reply = batch_reply();
    const auto records = batch_records(reply);
    for (auto _ : state) {
        auto stored = fixture->store->record_tool_batch(fixture->run.run_id, reply, records, 1, "running",
                                                        std::nullopt, std::nullopt);
        if (!stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        state.PauseTiming();
        forget_batch(fixture->store->connection(), fixture->run.run_id);
        state.ResumeTiming();
    }
    state.counters["calls"] = BATCH_CALLS;
    state.counters["conversation_messages"] = CONVERSATION_MESSAGES;
}

// The floor: the same rows, plain, in one immediate transaction.
void BM_PlainInsertsOfTheSameRows(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    auto db = must(storage::Connection::open(fixture->path), "open");
    must(db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}), "recipe");
    must(db.exec("PRAGMA secure_delete = ON"), "secure delete");
    const std::string owner = "account.3";
    const std::string& run_id = fixture->run.run_id;
    const std::string& conversation = fixture->run.conversation_id;
    std::int64_t sequence = 0;
    for (auto _ : state) {
        must(db.exec("BEGIN IMMEDIATE"), "begin");
        const auto order = [&] {
            return must(db.query_one("SELECT COALESCE(MAX(provider_order), 0) + 10 FROM ruvek_messages"
                                     " WHERE owner_account_ref = ?1 AND conversation_id = ?2",
                                     [](const storage::Statement& s) { return s.column_int64(0); }, owner,
                                     conversation),
                        "order")
                .value_or(10);
        };
        const auto message = [&](const char* role, const std::string& payload) {
            must(db.execute("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, role,"
                            " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, '', 'completed', '{}', 't', ?6, ?7)",
                            owner, fmt::format("plain.message.{}", ++sequence), conversation, run_id,
                            std::string(role), payload, order()),
                 "message");
        };
        const auto receipt = [&](std::optional<std::string> call, const char* kind, const std::string& payload) {
            must(db.execute("INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind,"
                            " status, summary, proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, ?4,"
                            " ?5, 'completed', '[sealed]', '{}', 't', ?6)",
                            owner, fmt::format("plain.receipt.{}", ++sequence), run_id, call, std::string(kind),
                            payload),
                 "receipt");
        };
        message("assistant", R"({"content":"","metadata":{"providerToolCalls":[]}})");
        for (int i = 0; i < BATCH_CALLS; ++i) {
            const std::string call = fmt::format("plain.call.{}", ++sequence);
            must(db.execute("INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id,"
                            " tool_id, iteration, arguments_json, status, requested_at, completed_at,"
                            " payload_ciphertext) VALUES (?1, ?2, ?3, ?4, 'fs.read', 1, '{}', 'completed', 't', 't',"
                            " ?5)",
                            owner, call, run_id, fmt::format("call-{}", i),
                            std::string(R"({"arguments":{"path":"notes/1.md"},"output":{"lines":12}})")),
                 "call");
            message("tool", R"({"content":"{\"text\":\"twelve lines of notes\"}","metadata":{}})");
            receipt(call, "tool", R"({"summary":"read the note","proof":{"bytes":240}})");
        }
        receipt(std::nullopt, "provider", R"({"summary":"Ruvek received a provider response","proof":{}})");
        must(db.execute("UPDATE ruvek_runs SET status = 'running', updated_at = 't' WHERE owner_account_ref = ?1"
                        " AND run_id = ?2",
                        owner, run_id),
             "run");
        must(db.exec("COMMIT"), "commit");
        state.PauseTiming();
        forget_batch(db, run_id);
        state.ResumeTiming();
    }
    state.counters["calls"] = BATCH_CALLS;
    state.counters["conversation_messages"] = CONVERSATION_MESSAGES;
}

}  // namespace

BENCHMARK(BM_RecordToolBatch_RealKeyring)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInsertsOfTheSameRows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
