// The Default Wiki's round trip at size: a wiki of 2,000 items of about
// 8,300 bytes (16.6 MB of text, the size a large knowledge import leaves),
// where every read and every save answers with the whole wiki, as the
// commands specify:
// - a one-line save of one item through the memory facade (real keyring
//   session validator and locks, the projection into the ledger), its answer
//   written as the JSON text the bridge carries;
// - a read of the wiki the same way;
// beside the floor: one SELECT of the same rows' columns from the ledger.
// The counters give the answer's size; peak RSS is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/secret.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/database.h"

namespace {

using namespace talix;

constexpr int WIKI_ITEMS = 2000;
constexpr int BODY_BYTES = 8300;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "memory wiki bench: %s\n", why.c_str());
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
    std::int64_t revision = 1;
};

Setup& setup() {
    static Setup* made = [] {
        auto* s = new Setup();
        s->keyring = must(test::KeyringSession::start());
        s->dir.emplace(must(test::TempDir::create("talix-memory-wiki-bench")));
        const auto root = s->dir->path() / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        {
            auto database = must(workspace::open_database(root));
            must(test::sign_in_workspace_account(database, 7, std::chrono::hours(24)));
        }
        std::vector<std::uint8_t> key(32, 0x5a);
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
        s->raw.emplace(must(storage::Connection::open(
            (root / "system" / "memory" / "accounts" / "account.7" / "talix.db").string())));
        must(memory::wiki::ensure_schema(*s->raw));
        must(s->raw->exec("BEGIN IMMEDIATE"));
        must(s->raw->exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}),"
            " words(w) AS (SELECT substr(replace(hex(zeroblob(1000)), '00',"
            " 'notes from the imported folder about suppliers and plans '), 1, {1}))"
            " INSERT INTO wiki_items (account_ref, item_id, kind, title, body, revision, version_id, updated_at,"
            " deleted, source_version_ids_json)"
            " SELECT 'account.7', printf('item-%05d', i), 'page', 'Page ' || i, w, 1,"
            " 'version-' || i, printf('2026-05-01T10:00:%02d.000Z', i % 60), 0, '[]' FROM n, words",
            WIKI_ITEMS - 1, BODY_BYTES)));
        must(s->raw->exec("COMMIT"));
        // The first read projects every item into the ledger; the runs below
        // measure the steady state.
        (void)must(memory::commands::read_default_wiki(*s->memory));
        return s;
    }();
    return *made;
}

void BM_WikiOneLineSave(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        memory::wiki::WikiMutation mutation;
        mutation.account_ref = "account.7";
        mutation.request_id = fmt::format("bench-save-{}", s.revision);
        mutation.id = "item-00007";
        mutation.expected_revision = s.revision;
        mutation.title = "Page 7";
        mutation.body = std::string(BODY_BYTES, 'n') + fmt::format("\none more line {}", s.revision);
        const auto snapshot = must(memory::commands::mutate_default_wiki(*s.memory, mutation));
        ++s.revision;
        const std::string reply = dispatcher::to_ordered(snapshot).dump();
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WikiOneLineSave)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WikiRead(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto snapshot = must(memory::commands::read_default_wiki(*s.memory));
        const std::string reply = dispatcher::to_ordered(snapshot).dump();
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WikiRead)->Unit(benchmark::kMillisecond)->Iterations(10);

// Reading the same rows' columns: the least any answer holding the whole
// wiki costs.
void BM_WikiRowsFloor(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto rows = must(s.raw->query_all(
            "SELECT item_id, kind, title, body, revision, version_id, updated_at, deleted, source_version_ids_json"
            " FROM wiki_items WHERE account_ref = ?1",
            [](const storage::Statement& row) { return row.column_text(3).size() + row.column_text(2).size(); },
            "account.7"));
        bytes = 0;
        for (const std::size_t n : rows) bytes += n;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WikiRowsFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
