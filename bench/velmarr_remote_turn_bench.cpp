// A phone's Velmarr turn beside the same turn sent on this computer, in one
// run, on a signed-in workspace with the private gnome-keyring (the
// installation key and the continuity data keys read from it as the program
// does), one Velmarr session running the stand-in agent in its "reply" mode,
// and the real remote-turn pass (called as the coordinator's worker calls it)
// and end-of-run hook:
//   BM_PhoneTurnAgainstLocal/<pending>
//     each iteration sends one phone turn, then one local turn
//     (velmarr::submit_turn, as velmarr_submit_turn runs it), in the same
//     session. The phone turn is timed from its request's push (ledger
//     append and Velmarr ingest) through the coordinator's passes until the
//     stand-in agent has started (its argument file appears), and from the
//     session's end of the run until the answer is committed (the turn row
//     'completed', its message in the phone's outbox); the local turn from
//     the submission until the agent has started, and until the session's
//     end of the run. <pending> activation requests of other connected
//     conversations wait before each phone turn (0: idle; 100), which the
//     passes receipt before they claim the turn.
// Counters (means, milliseconds): phone_start_ms, local_start_ms and
// start_ratio; phone_end_to_commit_ms; phone_total_ms (push to committed
// answer), local_total_ms (submission to the run's end) and total_ratio.
// Every wait polls every 100 microseconds.
//   BM_PassWithNoWork/<rounds>
//     a coordinator pass that finds nothing to do, the fixed share of every
//     pass in the phone turn's start, on the fresh workspace (0) and after
//     10 rounds of 100 answered activations (counter ledger_events).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "continuity_keyring.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "ondova/velmarr_bridge/signed_events.h"
#include "signed_in_workspace.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"
#include "velmarr/submission.h"
#include "velmarr_fixture.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;
namespace vt = ondova::velmarr_testing;
using Clock = std::chrono::steady_clock;

using talix::bench::give_up;
using talix::bench::must;

const ondova::ledger::ContinuityAuthContext AUTH{"device.phone", "session.one", "key.phone", ""};
constexpr const char* CONVERSATION = "conversation.bench";
constexpr const char* SESSION = "session.desk.bench";
constexpr const char* OWNER = "account.42";
constexpr const char* MODEL = "claude-fable-5";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
Clock::time_point wait_for(const char* what, F&& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > deadline) give_up(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return Clock::now();
}

// The phone's event appended to the ledger as an accepted push leaves it:
// the next sequence of its stream, chained to the one before.
void append(storage::Connection& db, ondova::crypto::OperationKeyCache& keys, ondova::ledger::ContinuityEventEnvelope& e) {
    const auto last = must(db.query_one(
        "SELECT stream_sequence, content_hash FROM ondova_continuity_ledger WHERE stream_id = ?1 "
        "ORDER BY stream_sequence DESC LIMIT 1",
        [](const storage::Statement& r) { return std::pair(r.column_int64(0), r.column_text(1)); }, e.stream_id));
    e.stream_sequence = last ? last->first + 1 : 1;
    e.integrity.previous_event_hash = last ? std::optional<std::string>(last->second) : std::nullopt;
    e.integrity.content_hash = must(ondova::ledger::continuity_content_hash(e));
    must(db.exec("BEGIN IMMEDIATE"));
    must(ondova::ledger::insert_continuity_event(db, keys, e, e.occurred_at));
    must(db.exec("COMMIT"));
}

struct Bench {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    fs::path standin;
    std::optional<storage::Connection> database;
    std::optional<ondova::crypto::OperationKeyCache> keys;
    accounts::authority::ActiveAccountAuthority authority;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
    std::string receipt_id;
    int next = 0;

    std::string session_status() {
        std::string status;
        (void)runtime->state().with_locked(
            [&](velmarr::VelmarrStore& store) { status = store.sessions.at(SESSION).session.status; });
        return status;
    }
    std::string turn_state(const std::string& request_id) {
        return must(db().query_one("SELECT state || IFNULL(': ' || error_summary, '') FROM velmarr_remote_turns "
                                   "WHERE request_id = ?1",
                                 [](const storage::Statement& r) { return r.column_text(0); }, request_id))
            .value_or("<none>");
    }
    storage::Connection& db() { return *database; }
    bool agent_started() const { return fs::exists(standin / "argv"); }
};

// The conversation of the phone's turns connected to SESSION and activated;
// the runtime over SESSION, idle on the stand-in agent.
std::unique_ptr<Bench> prepare() {
    auto b = std::make_unique<Bench>();
    b->workspace = bench::signed_in_workspace("talix-velmarr-remote-bench", std::nullopt);
    const fs::path root = b->workspace->root;
    b->database.emplace(must(bench::continuity_workspace_db(root / "system" / "talix.db")));
    must(b->db().exec(
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id) VALUES ('account.42', 'trust.one', 'device.phone', 'Bench phone', 'ondova', 'phone', "
        "'android', 'Ed25519', 'key.phone', 'v', 'th', 'runtime.phone', 'k', '1', '[]', '[]', 'trusted', 1, "
        "'2026-01-01T00:00:00Z', 'device.desk');"
        "INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
        "scopes_json, issued_at, expires_at) VALUES ('account.42', 'session.one', 'trust.one', 'key.phone', '[]', "
        "'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z')"));
    b->authority = must(accounts::authority::active(b->db()));
    b->keys.emplace(bench::real_keyring());

    b->standin = b->workspace->dir.path() / "standin";
    const fs::path project = b->workspace->dir.path() / "project";
    fs::create_directories(b->standin);
    fs::create_directories(project);
    std::ofstream(b->standin / "mode") << "reply\n";
    b->workspace->env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
    b->workspace->env.set("STANDIN_DIR", b->standin.string());

    const auto paths = velmarr::StatePaths::under_workspace(root);
    fs::create_directories(paths.state_dir);
    velmarr::VelmarrStore store = velmarr::VelmarrStore::fresh();
    auto& model = velmarr::account_model_mut(store, OWNER);
    model.active_model_id = std::string(MODEL);
    model.native_selection = velmarr::VelmarrExecutionSelection{"claude-code", std::string(MODEL)};
    velmarr::SessionRecord record;
    record.owner_account_ref = OWNER;
    record.session.id = SESSION;
    record.session.title = "Bench";
    record.session.project_path = project.string();
    record.session.runtime = "claude-code";
    record.session.model_id = std::string(MODEL);
    record.session.status = "idle";
    record.session.created_at = 1;
    record.session.updated_at = 2;
    store.sessions.emplace(SESSION, std::move(record));
    must(velmarr::persist_store(paths.state_file, store));
    velmarr::RuntimeOptions options;
    options.consent = []() -> Result<bool> { return true; };
    // Account 42's memory, under a fixed key, holds the account lease that
    // submissions check.
    static PoisonableMutex transition;
    std::shared_ptr<memory::cipher::MemoryFieldCipher> cipher = must(memory::cipher::Aes256GcmMemoryFieldCipher::from_key(
        "memory.key.bench", SecretBuffer(std::vector<std::uint8_t>(32, 0x5a))));
    b->memory = must(memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
        .memory_root = root / "system" / "memory",
        .database_path = root / "system" / "talix.db",
        .device_id = "device.desk",
        .runtime_id = "runtime.desk",
        .session_validator = [](std::string_view) -> Result<void> { return {}; },
        .transition_lock = &transition,
        .field_cipher_source = [cipher](std::string_view) -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> {
            return cipher;
        },
    }));
    b->memory->with_artifact_workspace_root(root);
    must(b->memory->activate_account(42));
    b->runtime = must(velmarr::VelmarrRuntime::create(root, b->memory, std::move(options)));

    vt::PhoneOrigin origin;
    // The phone's conversation with Velmarr, which the answers continue.
    auto conversation = vt::thread_upsert(origin, CONVERSATION);
    conversation.event_id = "event.phone.conversation";
    conversation.entity_id = CONVERSATION;
    conversation.payload.domain = "conversations.messages";
    conversation.payload.event_type = "conversation.upserted";
    conversation.payload.entity_id = CONVERSATION;
    conversation.payload.data = json::Value{
        {"conversationId", CONVERSATION},
        {"title", "Kitchen"},
        {"status", "open"},
        {"participants", json::Value::array({json::Value{{"participantId", OWNER}},
                                             json::Value{{"participantId", "participant.velmarr"},
                                                         {"agentId", "velmarr"}}})}};
    append(b->db(), *b->keys, conversation);
    must(b->db().exec("BEGIN IMMEDIATE"));
    (void)must(ondova::communications::apply_continuity_projection(b->db(), conversation));
    must(b->db().exec("COMMIT"));
    auto thread = vt::thread_upsert(origin, CONVERSATION);
    append(b->db(), *b->keys, thread);
    must(ondova::velmarr_bridge::ingest_velmarr_continuity_events_for_authority(b->db(), {thread}, b->authority, AUTH));
    must(b->db().exec("BEGIN IMMEDIATE"));
    must(ondova::velmarr_bridge::bind_velmarr_thread_session_for_authority(b->db(), b->authority, CONVERSATION, SESSION,
                                                                          "Bench"));
    must(b->db().exec("COMMIT"));
    auto activation =
        vt::activation_request(origin, "activation.bench", CONVERSATION, b->authority.authority_revision, "trust.one");
    append(b->db(), *b->keys, activation);
    must(ondova::velmarr_bridge::ingest_velmarr_continuity_events_for_authority(b->db(), {activation}, b->authority, AUTH));
    while (must(ondova::velmarr_bridge::run_one_velmarr_remote_turn(b->runtime))) {
    }
    b->receipt_id = ondova::velmarr_bridge::deterministic_velmarr_id("receipt.velmarr.activation", OWNER,
                                                                     "activation.bench", "accepted");
    // The conversations whose activations wait before a phone turn, each
    // connected to a session of its own.
    for (int k = 0; k < 100; ++k) {
        const std::string conversation = "conversation.pending." + std::to_string(k);
        auto other = vt::thread_upsert(origin, conversation);
        append(b->db(), *b->keys, other);
        must(ondova::velmarr_bridge::ingest_velmarr_continuity_events_for_authority(b->db(), {other}, b->authority, AUTH));
        must(b->db().exec("BEGIN IMMEDIATE"));
        must(ondova::velmarr_bridge::bind_velmarr_thread_session_for_authority(
            b->db(), b->authority, conversation, "session.desk.pending." + std::to_string(k), "Pending"));
        must(b->db().exec("COMMIT"));
    }
    return b;
}

// `count` new activation requests, one for each of the first `count`
// waiting conversations.
void queue_pending_activations(Bench& b, int count, int round) {
    vt::PhoneOrigin origin;
    for (int k = 0; k < count; ++k) {
        auto request = vt::activation_request(origin,
                                              "activation.pending." + std::to_string(round) + "." + std::to_string(k),
                                              "conversation.pending." + std::to_string(k),
                                              b.authority.authority_revision, "trust.one");
        append(b.db(), *b.keys, request);
        must(ondova::velmarr_bridge::ingest_velmarr_continuity_events_for_authority(b.db(), {request}, b.authority, AUTH));
    }
    const auto waiting = must(b.db().query_one(
        "SELECT COUNT(*) FROM velmarr_activations WHERE status = 'requested'",
        [](const storage::Statement& r) { return r.column_int64(0); }));
    if (waiting.value_or(0) != count) give_up("the pending activations are not all waiting");
}

void BM_PhoneTurnAgainstLocal(benchmark::State& state) {
    const int pending = static_cast<int>(state.range(0));
    auto b = prepare();
    double phone_start = 0, phone_end_to_commit = 0, phone_total = 0, local_start = 0, local_total = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        queue_pending_activations(*b, pending, rounds);
        fs::remove(b->standin / "argv");
        const std::string request_id = "request.bench." + std::to_string(b->next++);
        vt::PhoneOrigin origin;
        auto turn = vt::turn_request(origin, request_id, CONVERSATION, "activation.bench", b->receipt_id,
                                     "Plan the kitchen, turn " + std::to_string(b->next));
        state.ResumeTiming();

        // The phone's turn: the push, then the passes until the hand-off.
        const auto pushed = Clock::now();
        append(b->db(), *b->keys, turn);
        // The opening status and milestone signed, as with the coordinator
        // installed.
        ondova::velmarr_bridge::VelmarrIngestContext context(*b->keys, true);
        if (must(ondova::velmarr_bridge::ingest_velmarr_events(b->db(), context, {turn}, b->authority, AUTH)) != 1)
            give_up("the phone's turn was not queued");
        for (int pass = 0; b->turn_state(request_id) == "queued"; ++pass) {
            if (pass > 50) give_up("the phone's turn was never claimed");
            (void)must(ondova::velmarr_bridge::run_one_velmarr_remote_turn(b->runtime));
        }
        const auto started = wait_for("the phone turn's agent", [&] { return b->agent_started(); });
        const auto ended = wait_for("the phone turn's end", [&] { return b->session_status() != "working"; });
        const auto committed = wait_for("the phone turn's answer", [&] {
            const std::string now = b->turn_state(request_id);
            if (now != "running" && now != "completed") give_up("the phone's turn ended " + now);
            return now == "completed";
        });
        phone_start += ms(started - pushed);
        phone_end_to_commit += ms(committed - ended);
        phone_total += ms(committed - pushed);

        state.PauseTiming();
        fs::remove(b->standin / "argv");
        wait_for("the runtime idle", [&] { return b->runtime->active_run_sessions().value().empty(); });
        state.ResumeTiming();

        // The same turn sent here.
        const auto submitted = Clock::now();
        const std::string local_id = "6f1c2a4e-8b3d-4c5e-9f70-" + std::string(12 - std::to_string(rounds).size(), '0') +
                                     std::to_string(rounds);
        const auto answer = must(velmarr::submit_turn(*b->runtime, OWNER, SESSION,
                                                      "Plan the kitchen, turn " + std::to_string(b->next), {}, "queue",
                                                      local_id));
        (void)answer;
        const auto local_started = wait_for("the local turn's agent", [&] { return b->agent_started(); });
        const auto local_ended = wait_for("the local turn's end", [&] { return b->session_status() != "working"; });
        local_start += ms(local_started - submitted);
        local_total += ms(local_ended - submitted);

        state.PauseTiming();
        wait_for("the runtime idle", [&] { return b->runtime->active_run_sessions().value().empty(); });
        state.ResumeTiming();
        ++rounds;
    }
    b->runtime->prepare_for_shutdown();
    state.counters["pending_activations"] = pending;
    state.counters["phone_start_ms"] = phone_start / rounds;
    state.counters["local_start_ms"] = local_start / rounds;
    state.counters["start_ratio"] = phone_start / local_start;
    state.counters["phone_end_to_commit_ms"] = phone_end_to_commit / rounds;
    state.counters["phone_total_ms"] = phone_total / rounds;
    state.counters["local_total_ms"] = local_total / rounds;
    state.counters["total_ratio"] = phone_total / local_total;
}
BENCHMARK(BM_PhoneTurnAgainstLocal)->Arg(0)->Arg(100)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// One coordinator pass that finds no work on the same workspace: the fixed
// cost every pass pays (the workspace opened and checked, the installation
// key read) before it looks at a turn.
void BM_PassWithNoWork(benchmark::State& state) {
    auto b = prepare();
    // <rounds> rounds of 100 activations answered before: 200 more stored
    // events each (the request and its receipt).
    for (int round = 0; round < state.range(0); ++round) {
        queue_pending_activations(*b, 100, round);
        while (must(ondova::velmarr_bridge::run_one_velmarr_remote_turn(b->runtime))) {
        }
    }
    state.counters["ledger_events"] = static_cast<double>(
        must(b->db().query_one("SELECT COUNT(*) FROM ondova_continuity_ledger",
                               [](const storage::Statement& r) { return r.column_int64(0); }))
            .value_or(0));
    for (auto _ : state) {
        if (must(ondova::velmarr_bridge::run_one_velmarr_remote_turn(b->runtime))) give_up("the pass found work");
    }
    b->runtime->prepare_for_shutdown();
}
BENCHMARK(BM_PassWithNoWork)->Arg(0)->Arg(10)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
