// The identity documents as the interface and the Ruvek run engine read
// them, on an account ledger of 10k and 100k records (20 of them profile
// facts): read_identity_documents and the Ruvek.md system message through
// the memory facade (real keyring session validator, transition and session
// locks), beside one indexed raw SQLite read of the Ruvek.md row and beside
// a list of every live record (what reading the documents from the full
// list would cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "base/secret.h"
#include "common/ids.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/identity/persona.h"
#include "memory/identity/profile_facts.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "memory identity bench: %s\n", why.c_str());
    std::abort();
}

template <class T>
T must(Result<T> value) {
    if (!value) die(value.error());
    return std::move(*value);
}
void must(Result<void> value) {
    if (!value) die(value.error());
}

struct Setup {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::optional<storage::Connection> raw;
    std::int64_t records = 0;
};

Setup& setup() {
    static Setup* made = [] {
        auto* s = new Setup();
        s->keyring = must(test::KeyringSession::start());
        s->dir.emplace(must(test::TempDir::create("talix-memory-identity-bench")));
        const auto root = s->dir->path() / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        {
            auto database = must(workspace::open_database(root));
            must(test::sign_in_workspace_account(database, 7, std::chrono::hours(24)));
        }

        std::vector<std::uint8_t> key(32, 0x3c);
        std::shared_ptr<memory::cipher::MemoryFieldCipher> cipher =
            must(memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.bench", SecretBuffer(key)));
        s->memory = must(memory::commands::MemoryCommandState::production({
            .memory_root = root / "system" / "memory",
            .database_path = std::nullopt,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = [cipher](std::string_view)
                -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; },
        }));
        must(s->memory->activate_account(7));
        for (int i = 0; i < 20; ++i)
            must(memory::documents::write_user_profile_fact(
                *s->memory, {"fact_" + std::to_string(i), "value number " + std::to_string(i), 0}));
        must(memory::documents::write_ruvek_document(
            *s->memory, {std::string(memory::documents::DEFAULT_RUVEK_DOCUMENT), 0}));
        // The filler rows are copies of one real record under other ids.
        memory::types::MemoryRecordMutation seed;
        seed.memory_id = "bench.seed";
        seed.title = "A note";
        seed.markdown = std::string(400, 'n');
        seed.data = json::Value::object();
        seed.field_classification = memory::types::MemoryFieldClassification::standard;
        seed.confidence = 0.8;
        must(memory::commands::write_memory_record(*s->memory, seed));
        s->raw.emplace(must(storage::Connection::open(
            (root / "system" / "memory" / "accounts" / "account.7" / "talix.db").string())));
        return s;
    }();
    return *made;
}

void ensure_records(std::int64_t count) {
    Setup& s = setup();
    if (s.records == count) return;
    must(s.raw->execute("DELETE FROM memory_records WHERE memory_id LIKE 'bench.copy.%'"));
    std::string columns(memory::ledger::RECORD_COLUMNS);
    columns = columns.substr(columns.find(',') + 1);  // all but memory_id
    std::string copied = columns;
    copied.replace(copied.find(" event_id"), 9, " 'event.bench.' || n");
    must(s.raw->execute("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < ?1) "
                        "INSERT INTO memory_records (memory_id, " + columns + ") SELECT 'bench.copy.' || n, " + copied +
                            " FROM k, memory_records WHERE memory_id = 'bench.seed'",
                        count));
    s.records = count;
}

void BM_ReadIdentityDocuments(benchmark::State& state) {
    ensure_records(state.range(0));
    auto& s = setup();
    for (auto _ : state) {
        auto documents = memory::documents::read_identity_documents(*s.memory);
        if (!documents || documents->user.facts.size() != 20) die(documents ? "facts missing" : documents.error());
        benchmark::DoNotOptimize(documents);
    }
}
BENCHMARK(BM_ReadIdentityDocuments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RuvekDocumentMessage(benchmark::State& state) {
    ensure_records(state.range(0));
    auto& s = setup();
    for (auto _ : state) {
        auto message = memory::documents::ruvek_document_message_for(*s.memory);
        if (!message) die("no Ruvek.md message");
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_RuvekDocumentMessage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RawIndexedRuvekRow(benchmark::State& state) {
    ensure_records(state.range(0));
    auto& s = setup();
    for (auto _ : state) {
        auto row = s.raw->query_one("SELECT markdown, revision FROM memory_records WHERE memory_id = ?1",
                                    [](const storage::Statement& r) { return r.column_text(0); },
                                    std::string_view("agent_doc:ruvek"));
        if (!row || !*row) die("no row");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_RawIndexedRuvekRow)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ListEveryLiveRecord(benchmark::State& state) {
    ensure_records(state.range(0));
    auto& s = setup();
    for (auto _ : state) {
        auto records = memory::commands::read_memory_records(*s.memory, false);
        if (!records) die(records.error());
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_ListEveryLiveRecord)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
