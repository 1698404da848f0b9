// A phone message to Velmarr answered on the provider route, from its
// queueing (queue_ondova_messages_outbound's body) through one drain pass
// (claim, the provider call, the reply signed and queued with the dispatch
// "completed") to the reply's outbox item, with outboxes of 1k and 10k
// items, against the floor of a direct libcurl completion of the same
// request body on the same llama-server (the test fixture's tiny model on
// loopback). Beside it, the load of the whole outbox at each size: a pass
// loads it once, the recording twice (the dispatch's item, the reply's key
// lookup). Real SQLite file, real keyring (private gnome-keyring), real
// Velmarr runtime and memory account lease; the rows a dispatch adds are
// removed outside the timed part, so the outbox keeps its size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/secret.h"
#include "continuity_keyring.h"
#include "keyring/credential_store.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/message_dispatch/execution.h"
#include "ondova/message_dispatch/terminal.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/queue.h"
#include "ondova/velmarr_bridge/terminal_results.h"
#include "request_body_recorder.h"
#include "ruvek/integration.h"
#include "signed_in_workspace.h"
#include "support/llama_server.h"
#include "velmarr/fences.h"
#include "velmarr/runtime.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"

namespace {

using namespace talix;
using namespace talix::ondova;
using bench::must;
using Clock = std::chrono::steady_clock;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";
constexpr const char* OWNER = "account.7";
constexpr int TOKENS = 16;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Bench {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    std::unique_ptr<test::LlamaServer> server;
    std::optional<storage::Connection> db;
    std::optional<bridge::BridgeSigning> signing;
    accounts::authority::ActiveAccountAuthority authority;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
    std::shared_ptr<ruvek::integration::RuvekCommandState> production;
    std::shared_ptr<ruvek::integration::RuvekCommandState> answering;
    std::string conversation_id, stream_id;
    messages::OndovaMessagesOutboxItem sample;
    std::int64_t outbox_size = 0;
    std::string recorded_body;
    int sent = 0;

    Bench() {
        workspace = bench::signed_in_workspace("talix-message-dispatch-bench", 7);
        // The persona's canonical prompt is about 8,000 of the tiny model's tokens.
        server = must(test::LlamaServer::start(TOKENS, 16384), "llama-server");
        db.emplace(workspace->open());
        must(db->exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id,"
                      " credential_ref, status, assistant_available, state_revision, updated_at) VALUES"
                      " ('default', 1, 'openai', 'api_key', 7, '" +
                      std::string(CREDENTIAL_REF) + "', 'verified', 1, 1, '2026-01-01T00:00:00Z')"),
             "provider setup");
        signing.emplace(must(bridge::load_bridge_signing(*db), "signing"));
        authority = must(accounts::authority::active(*db), "authority");
        std::vector<std::uint8_t> key(32, 0x5a);
        std::shared_ptr<memory::cipher::MemoryFieldCipher> cipher = must(
            memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.bench", SecretBuffer(key)), "cipher");
        memory = must(memory::commands::MemoryCommandState::production({
                          .memory_root = workspace->root / "system" / "memory",
                          .database_path = std::nullopt,
                          .device_id = "device.desk",
                          .runtime_id = "runtime.desk",
                          .session_validator = accounts::validate_memory_account_session_during_transition,
                          .transition_lock = &accounts::authority::transition_lock(),
                          .field_cipher_source = [cipher](std::string_view)
                              -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; },
                      }),
                      "memory state");
        must(memory->activate_account(7), "memory account");
        velmarr::RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        runtime = must(velmarr::VelmarrRuntime::create(workspace->root, memory, std::move(options)), "runtime");
        must(runtime->state().with_locked([](velmarr::VelmarrStore& store) {
            velmarr::account_model_mut(store, OWNER).native_selection =
                velmarr::VelmarrExecutionSelection{"provider", "gpt-5.4"};
        }),
             "selection");
        production = must(ruvek::integration::RuvekCommandState::production(workspace->root, nullptr), "ruvek state");
        must(production->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-local-bench-key"),
             "provider key");

        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        auto view = must(messages::create_messages_conversation_under_authority(
                             *db, keys, authority, signing->identity, signing->key, "velmarr", std::nullopt,
                             "bench.conversation"),
                         "conversation");
        conversation_id = view.summary.conversation_id;
        stream_id = *view.summary.stream_id;
        sample = queue_user("bench.sample");

        // The body the product sends, from one dispatch through a state
        // pointed at the recorder (that dispatch then fails and is removed).
        {
            bench::RequestBodyRecorder recorder;
            auto recording = ruvek_at(recorder.base_url());
            must(pass(recording.get()), "recorded pass");
            recorded_body = recorder.body();
        }
        must(db->exec("DELETE FROM ondova_message_dispatch"), "reset");
        answering = ruvek_at(server->base_url());
        outbox_size = 1;
    }

    std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek_at(const std::string& openai) {
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = openai;
        return std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = workspace->root,
            .memory = memory,
            .field_cipher = production->field_cipher(),
            .credentials = production->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = endpoints,
            .provider_state = {},
        });
    }

    messages::OndovaMessagesOutboxItem queue_user(const std::string& key) {
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        messages::OndovaOutboundMessageInput input;
        input.conversation_id = conversation_id;
        input.stream_id = stream_id;
        input.text = "Plan my afternoon around the two meetings.";
        input.idempotency_key = key;
        return must(messages::queue_ondova_messages_outbound_under_authority_with_status(
                        *db, keys, std::move(input), signing->identity, signing->key, authority, "queued", true),
                    "queue");
    }

    Result<void> pass(ruvek::integration::RuvekCommandState* ruvek) {
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        message_dispatch::DrainServices services{*db, keys, *runtime, ruvek,
                                                 [](const velmarr::VelmarrTerminalResult& result) {
                                                     return velmarr_bridge::record_velmarr_terminal_results({result});
                                                 }};
        return message_dispatch::drain_message_dispatch_with(services);
    }

    // Copies of the sample under their own ids, so each opens on its own.
    void grow_outbox(std::int64_t size) {
        if (outbox_size >= size) return;
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        must(db->exec("BEGIN IMMEDIATE"), "begin");
        for (std::int64_t n = outbox_size; n < size; ++n) {
            auto item = sample;
            item.event.event_id = "event.talix.message.fill" + std::to_string(n);
            item.receipt_id = "receipt.outbox.fill" + std::to_string(n);
            item.idempotency_key = "bench.fill." + std::to_string(n);
            must(messages::save_outbox_under_authority(*db, keys, authority.owner_account_ref, item), "fill");
        }
        must(db->exec("COMMIT"), "commit");
        outbox_size = size;
    }

    // What one message and its reply added: ledger, entity, message,
    // receipt and dispatch rows.
    void remove(const std::string& event_id, const std::string& entity_id, const std::string& receipt_id) {
        must(db->execute("DELETE FROM ondova_continuity_ledger WHERE event_id = ?1", event_id), "ledger");
        must(db->execute("DELETE FROM ondova_continuity_entities WHERE entity_id = ?1", entity_id), "entity");
        must(db->execute("DELETE FROM ondova_continuity_messages WHERE message_id = ?1", entity_id), "message");
        must(db->execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id = ?1", receipt_id), "receipt");
        must(db->execute("DELETE FROM ondova_message_dispatch WHERE message_event_id = ?1", event_id), "dispatch");
    }
};

Bench& bench_state() {
    static Bench* made = new Bench();
    return *made;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl posting the recorded body to the same server, the whole reply read.
double curl_completion_ms(const std::string& base_url, const std::string& body) {
    const std::string url = base_url + "/chat/completions";
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk-local-bench-key");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    const double took = ms(Clock::now() - start);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || status != 200) bench::die("libcurl completion failed");
    return took;
}

void BM_ProviderDispatchBesideDirectCompletion(benchmark::State& st) {
    Bench& b = bench_state();
    b.grow_outbox(st.range(0));
    std::vector<double> whole, floor, load;
    for (auto _ : st) {
        const std::string key = "bench.send." + std::to_string(++b.sent);
        const auto start = Clock::now();
        const auto item = b.queue_user(key);
        must(b.pass(b.answering.get()), "pass");
        whole.push_back(ms(Clock::now() - start));

        st.PauseTiming();
        const auto state = must(b.db->query_one(
            "SELECT state FROM ondova_message_dispatch WHERE message_event_id = ?1",
            [](const storage::Statement& row) { return row.column_text(0); }, item.event.event_id),
                                "state");
        if (state != std::optional<std::string>("completed")) bench::die("the dispatch did not complete");
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        const auto load_start = Clock::now();
        const auto items =
            must(messages::load_ondova_messages_outbox_under_authority(*b.db, keys, b.authority, std::nullopt), "load");
        load.push_back(ms(Clock::now() - load_start));
        const std::string request = item.event.payload.data["requestId"].get<std::string>();
        for (const auto& answered : items)
            if (answered.idempotency_key == message_dispatch::dispatch_reply_key(request))
                b.remove(answered.event.event_id, answered.event.entity_id, answered.receipt_id);
        b.remove(item.event.event_id, item.event.entity_id, item.receipt_id);
        floor.push_back(curl_completion_ms(b.server->base_url(), b.recorded_body));
        st.ResumeTiming();
    }
    st.counters["outbox"] = static_cast<double>(st.range(0));
    st.counters["dispatch_ms"] = median(whole);
    st.counters["curl_completion_ms"] = median(floor);
    st.counters["ratio"] = median(whole) / median(floor);
    st.counters["outbox_load_ms"] = median(load);
    st.counters["load_share_pass_pct"] = 100.0 * median(load) / median(whole);
    st.counters["load_share_recording_pct"] = 100.0 * 2 * median(load) / median(whole);
}
BENCHMARK(BM_ProviderDispatchBesideDirectCompletion)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
