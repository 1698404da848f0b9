// A phone's exchange of 100 voice preference records (100 agents, so each
// becomes a winner and the reply carries 100 winners) against its floor: the
// same 100 event rows and 100 winner rows inserted plainly with prepared
// statements in one transaction, texts and hashes computed beforehand. Both
// run on one real workspace database file; the tables are emptied outside
// the timed part of each iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/profile_preferences/exchange.h"
#include "ondova/profile_preferences/records.h"
#include "ondova/profile_preferences/store.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;
using namespace talix::ondova::profile_preferences;

constexpr const char* PHONE = "device.ondova.phone.one";
constexpr int RECORDS = 100;

using talix::bench::give_up;
using talix::bench::must;

storage::Connection& database() {
    static storage::Connection db = must(talix::bench::continuity_workspace_db(
        talix::bench::folder_removed_at_exit("talix-preferences-bench") / "talix.db"));
    return db;
}

std::vector<AgentProfilePreferenceRecord> phone_records() {
    std::vector<AgentProfilePreferenceRecord> out;
    for (int i = 0; i < RECORDS; ++i) {
        AgentProfilePreferenceRecord r;
        r.record_id = "profile.phone." + std::to_string(i);
        r.agent_id = "agent." + std::to_string(i);
        r.revision = 3;
        r.origin_device_id = PHONE;
        r.voice_preferences.voice_choice = "System default";
        r.voice_preferences.eleven_labs_voice_id = "voice-" + std::to_string(i);
        r.voice_preferences.eleven_labs_voice_name = "Voice name " + std::to_string(i);
        r.voice_preferences.eleven_labs_voice_source = "Managed";
        r.voice_preferences.text_to_speech_provider = "ElevenLabs";
        r.voice_preferences.voice_route = "Premium";
        r.voice_preferences.premium_voice_preferences["OpenAI"] = {"alloy", "Alloy"};
        out.push_back(std::move(r));
    }
    return out;
}

void empty_tables(storage::Connection& db) {
    must(db.exec("DELETE FROM ondova_profile_preference_events; DELETE FROM ondova_profile_preference_winners; "
                 "DELETE FROM ondova_profile_preference_peer_receipts"));
}

void BM_ExchangeOf100Records(benchmark::State& state) {
    auto& db = database();
    const auto authority = must(accounts::authority::active(db));
    json::Value body = json::Value::object();
    body["protocolId"] = EXCHANGE_PROTOCOL_ID;
    body["accountRef"] = authority.owner_account_ref;
    body["requestId"] = "request.phone.bench";
    body["records"] = records_value(phone_records());
    for (auto _ : state) {
        state.PauseTiming();
        empty_tables(db);
        state.ResumeTiming();
        auto reply = must(exchange_profile_preferences(db, authority, PHONE, body));
        benchmark::DoNotOptimize(reply);
    }
    if (must(profile_preference_records(db, authority.owner_account_ref)).size() != RECORDS) give_up("winners missing");
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_FloorPlainInsertsOf100Rows(benchmark::State& state) {
    auto& db = database();
    struct Row {
        AgentProfilePreferenceRecord record;
        std::string profile_json;
        std::string hash;
    };
    std::vector<Row> rows;
    for (auto& r : phone_records()) {
        std::string profile = must(voice_preferences_json(r.voice_preferences));
        std::string hash = must(content_hash(r));
        rows.push_back({std::move(r), std::move(profile), std::move(hash)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        empty_tables(db);
        state.ResumeTiming();
        auto transaction = must(storage::Transaction::begin(db));
        auto event = must(db.prepare(
            "INSERT INTO ondova_profile_preference_events (owner_account_ref, record_id, agent_id, revision, "
            "origin_device_id, profile_json, content_hash, received_at, source_request_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        auto winner = must(db.prepare(
            "INSERT INTO ondova_profile_preference_winners (owner_account_ref, agent_id, record_id) VALUES (?1, ?2, ?3)"));
        const std::string now = now_rfc3339();
        for (const auto& row : rows) {
            event.reset();
            must(event.bind_all("account.42", row.record.record_id, row.record.agent_id, row.record.revision,
                                row.record.origin_device_id, row.profile_json, row.hash, now, "request.phone.bench"));
            must(event.run());
            winner.reset();
            must(winner.bind_all("account.42", row.record.agent_id, row.record.record_id));
            must(winner.run());
        }
        must(transaction.commit());
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

}  // namespace

BENCHMARK(BM_ExchangeOf100Records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorPlainInsertsOf100Rows)->Unit(benchmark::kMicrosecond);
