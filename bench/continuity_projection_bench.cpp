// The continuity projection and the agent context export, each beside its
// floor in the same run:
//   BM_ProjectPush500_RealKeyring   a 500-event push (100 conversations, 300
//                                   messages, 100 tool cards) projected inside
//                                   one BEGIN IMMEDIATE, keys from a private
//                                   gnome-keyring through one operation cache;
//                                   the counter keyring_reads is how often the
//                                   push reached the keyring;
//   BM_ProjectPush500_Floor         the same entity and domain rows inserted by
//                                   plain statements in one transaction, each
//                                   payload and data value sealed with
//                                   AES-256-GCM under a key held in memory;
//   BM_Export200Agents              export_ondova_context of 200 imported
//                                   agents with receipts into a temporary
//                                   workspace (files, log, receipt rows);
//   BM_Export200Agents_PlainWrites  the same file bytes written with plain
//                                   file writes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "continuity_workspace.h"
#include "continuity_keyring.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "must.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/export/export.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using bench::real_keyring;
namespace fs = std::filesystem;

using talix::bench::give_up;
using talix::bench::must;

fs::path bench_dir() {
    // The pushes and exports add up to hundreds of megabytes; nothing of
    // them is kept once the program ends.
    static const fs::path dir = talix::bench::folder_removed_at_exit("talix-projection-bench");
    return dir;
}

storage::Connection workspace_db(const std::string& name) {
    return must(talix::bench::continuity_workspace_db(bench_dir() / name));
}

ondova::ledger::ContinuityEventEnvelope event(std::int64_t push, int i) {
    ondova::ledger::ContinuityEventEnvelope e;
    const std::string tag = std::to_string(push) + "." + std::to_string(i);
    e.event_id = "event." + tag;
    e.stream_id = "stream.phone";
    e.stream_sequence = i + 1;
    e.hlc = {"2026-03-01T09:15:02.417Z", i, "node.phone"};
    e.occurred_at = "2026-03-01T09:15:02Z";
    e.revision = 1;
    e.origin = {"account.42", "ondova", "device.phone", "runtime.phone"};
    const std::string conversation = "conv." + std::to_string(push) + "." + std::to_string(i % 100);
    if (i < 100) {
        e.entity_id = conversation;
        e.payload = {"conversations.messages", "conversation.created", e.entity_id,
                     {{"conversationId", conversation}, {"title", "A conversation about the garden"},
                      {"participants", json::Value::array({"phone.owner", {{"agentId", "agent.one"}}})}}};
    } else if (i < 400) {
        e.entity_id = "msg." + tag;
        e.payload = {"conversations.messages", "message.created", e.entity_id,
                     {{"messageId", e.entity_id}, {"conversationId", conversation}, {"role", "user"},
                      {"text", std::string(400, 'w')}, {"requestId", "req." + tag}}};
    } else {
        e.entity_id = "card." + tag;
        e.payload = {"cards", "card.upserted", e.entity_id,
                     {{"cardId", e.entity_id}, {"cardKind", "tool"}, {"toolName", "search"},
                      {"input", std::string(200, 'q')}}};
    }
    return e;
}

void BM_ProjectPush500_RealKeyring(benchmark::State& state) {
    auto& keyring = real_keyring();
    auto db = workspace_db("projection.db");
    static std::int64_t push = 0;
    std::int64_t reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ondova::ledger::ContinuityEventEnvelope> events;
        for (int i = 0; i < 500; ++i) events.push_back(event(push, i));
        ++push;
        bench::CountingKeyStore counting(keyring);
        state.ResumeTiming();
        ondova::crypto::OperationKeyCache cache(counting);
        must(db.exec("BEGIN IMMEDIATE"));
        for (const auto& e : events) (void)must(ondova::communications::apply_continuity_projection(db, cache, e));
        must(db.exec("COMMIT"));
        reads = counting.loads.load();
    }
    state.counters["events"] = 500;
    state.counters["keyring_reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_ProjectPush500_RealKeyring)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::string sealed(const crypto::Bytes& key, std::string_view text) {
    const crypto::Bytes nonce = crypto::random_bytes(crypto::AES_GCM_NONCE_SIZE);
    const auto out = must(crypto::aes256_gcm_seal(key, nonce, crypto::as_bytes(text), crypto::as_bytes("aad")));
    return std::string(out.begin(), out.end());
}

void BM_ProjectPush500_Floor(benchmark::State& state) {
    auto db = workspace_db("floor.db");
    const crypto::Bytes key = crypto::random_bytes(32);
    static std::int64_t push = 1 << 20;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ondova::ledger::ContinuityEventEnvelope> events;
        for (int i = 0; i < 500; ++i) events.push_back(event(push, i));
        ++push;
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (const auto& e : events) {
            const std::string payload = must(json::write_compact(ondova::ledger::to_value(e.payload)));
            const std::string data = must(json::write_compact(e.payload.data));
            must(db.execute(
                "INSERT INTO ondova_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, "
                "tombstone, hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES "
                "('account.42', ?1, ?2, ?3, 1, 0, ?4, ?5, 'device.phone', ?6, ?7)",
                e.entity_id, e.payload.domain, e.event_id, e.hlc.wall_time, e.hlc.counter, sealed(key, payload),
                e.occurred_at));
            if (e.payload.event_type == "conversation.created") {
                must(db.execute("INSERT INTO ondova_continuity_conversations (owner_account_ref, conversation_id, "
                                "entity_id, metadata_json, protected_json, revision, updated_at) VALUES "
                                "('account.42', ?1, ?1, '{}', ?2, 1, ?3)",
                                e.entity_id, sealed(key, data), e.occurred_at));
                for (const char* participant : {"phone.owner", "agent.one"})
                    must(db.execute("INSERT INTO ondova_continuity_conversation_participants (owner_account_ref, "
                                    "conversation_id, participant_id, participant_json, protected_json, updated_at) "
                                    "VALUES ('account.42', ?1, ?2, '{}', ?3, ?4)",
                                    e.entity_id, participant, sealed(key, participant), e.occurred_at));
            } else if (e.payload.event_type == "message.created") {
                must(db.execute("INSERT INTO ondova_continuity_messages (owner_account_ref, message_id, "
                                "conversation_id, stream_sequence, occurred_at, metadata_json, protected_json, "
                                "revision, updated_at) VALUES ('account.42', ?1, ?2, ?3, ?4, '{}', ?5, 1, ?4)",
                                e.entity_id, e.payload.data["conversationId"].get<std::string>(), e.stream_sequence,
                                e.occurred_at, sealed(key, data)));
            } else {
                must(db.execute("INSERT INTO ondova_continuity_tool_cards (owner_account_ref, card_id, tool_name, "
                                "card_json, protected_json, revision, updated_at) VALUES ('account.42', ?1, "
                                "'search', '{}', ?2, 1, ?3)",
                                e.entity_id, sealed(key, data), e.occurred_at));
            }
        }
        must(db.exec("COMMIT"));
    }
    state.counters["events"] = 500;
}
BENCHMARK(BM_ProjectPush500_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

workspace::AppState two_hundred_agents() {
    json::Value agents = json::Value::array();
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        json::Value receipts = json::Value::array();
        for (int r = 0; r < 5; ++r) receipts.push_back({{"id", "receipt." + n + "." + std::to_string(r)}, {"ok", true}});
        agents.push_back({{"id", "agent." + n}, {"slug", "agent " + n}, {"name", "Agent " + n}, {"runtime", "codex"},
                          {"role", "helper"}, {"profile", {{"tone", "calm"}, {"skills", json::Value::array({"a", "b"})}}},
                          {"contextMd", std::string(2000, 'c')}, {"personalityMd", std::string(800, 'p')},
                          {"runtimeState", {{"model", "m"}}}, {"receipts", receipts}, {"sourceDeviceId", "device.phone"},
                          {"updatedAt", "2026-03-01T10:00:00Z"}});
    }
    workspace::AppState state;
    state.ondova_sync = json::Ordered::object();
    state.ondova_sync["importedAgents"] = json::Ordered(agents);
    state.ondova_sync["talixNodeMemory"] = json::Ordered{{"summaryMd", "s"}, {"detailed", json::Ordered::object()},
                                                         {"events", json::Ordered::array()}, {"nodes", json::Ordered::array()},
                                                         {"edges", json::Ordered::array()}, {"updatedAt", "t"}};
    return state;
}

void BM_Export200Agents(benchmark::State& state) {
    auto db = workspace_db("export.db");
    const fs::path root = bench_dir() / "export-workspace";
    const auto app = two_hundred_agents();
    std::int64_t files = 0;
    for (auto _ : state) files = must(ondova::communications::export_ondova_context(db, root, app)).file_count;
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_Export200Agents)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Export200Agents_PlainWrites(benchmark::State& state) {
    auto db = workspace_db("export-floor.db");
    const fs::path source = bench_dir() / "export-source";
    const auto receipt = must(ondova::communications::export_ondova_context(db, source, two_hundred_agents()));
    std::vector<std::pair<fs::path, std::string>> files;
    const fs::path from = ondova::communications::export_root_of(source);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(fs::relative(entry.path(), from), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const fs::path to = bench_dir() / "export-plain";
    for (const auto& [path, _] : files) fs::create_directories((to / path).parent_path());
    for (auto _ : state) {
        for (const auto& [path, bytes] : files) {
            std::ofstream out(to / path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
    (void)receipt;
}
BENCHMARK(BM_Export200Agents_PlainWrites)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
