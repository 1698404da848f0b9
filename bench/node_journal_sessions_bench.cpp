// The journal and sessions routes of the node-agent API, each beside its
// floor, in one run:
// - a session journal entry posted through HTTP on loopback (key check
//   under the transition lock, the memory write, the JOURNAL.md append, the
//   receipt), beside the memory write of the same record built in process
//   plus one O_APPEND write of a block of the same size;
// - a session read of 100 turns and 40,000 characters through HTTP (the
//   index lookup, the transcript's byte ranges, the credential screen of
//   every turn), beside reading the same byte ranges with pread.
// Real keyring (a private gnome-keyring), real workspace database, memory
// ledger and session index; the key is minted by the vault's own command.
// The key's rate window is cleared outside the timing before each request,
// so the per-key limit of 60 a minute does not end the run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "keyring_bench.h"
#include "node_loopback.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "memory/node/journal.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/memory_bridge.h"
#include "sessions/indexer.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "vault/commands.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/project_registry.h"

namespace {

using namespace talix;
using bench::must;

constexpr int TURNS = 100;
constexpr int TURN_CHARS = 400;  // 100 turns of 400 characters: 40,000

using bench::exchange;
using bench::Loopback;
using bench::request;

struct Range {
    std::int64_t offset;
    std::int64_t length;
};

struct World {
    std::optional<test::TempDir> dir;
    std::filesystem::path home;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::string device_id;
    workspace::WorkspaceProject project;
    std::string key;
    std::string session_key;
    std::filesystem::path transcript;
    std::vector<Range> ranges;
    std::optional<Loopback> loopback;

    World() {
        bench::start_private_keyring();
        dir.emplace(must(test::TempDir::create("node-journal-bench"), "temp dir"));
        const auto root = dir->path() / "workspace";
        home = std::filesystem::canonical(dir->path()) / "home";
        std::filesystem::create_directories(home / ".claude" / "projects");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root), "workspace");
        auto db = must(workspace::open_database(root), "database");
        ondova::identity::OsOndovaSigningKeyStore keys;
        const auto identity = must(ondova::identity::ensure_ondova_installation_identity_with_store(db, keys), "identity");
        device_id = identity.device_id;
        must(test::sign_in_workspace_account(db, 42), "sign-in");
        memory = must(memory::commands::MemoryCommandState::production({
                          .memory_root = root / "system" / "memory",
                          .database_path = root / "system" / "talix.db",
                          .device_id = identity.device_id,
                          .runtime_id = identity.runtime_id,
                          .session_validator = accounts::validate_memory_account_session_during_transition,
                          .transition_lock = &accounts::authority::transition_lock(),
                          .field_cipher_source = {},
                      }),
                      "memory state");
        must(memory->activate_account(42), "memory session");
        must(ondova::memory_bridge::install_memory_continuity_state(memory), "memory install");
        project = must(workspace::create_project(db, home, "account.42", device_id, "Bench Project", std::nullopt),
                       "project")
                      .project;
        seed_transcript(root / "system" / "memory" / "accounts" / "account.42" / "talix.db");

        const auto account = must(accounts::authority::active(db), "authority");
        must(vault::unlock_api_vault({account.owner_account_ref, account.authority_revision}), "vault unlock");
        auto minted = must(vault::mint_node_agent_key({account.owner_account_ref, account.authority_revision,
                                                       talix::crypto::Uuid::random_v4().hyphenated(), "agent.bench",
                                                       "Bench", {"brain:read", "brain:propose"}}),
                           "mint");
        key = std::string(minted.revealed_key->reveal());
        loopback.emplace();
    }

    // One Claude transcript of 100 turns, indexed; the turns' byte ranges.
    void seed_transcript(const std::filesystem::path& ledger) {
        auto index = must(storage::Connection::open(ledger.string()), "index");
        must(sessions::migrate(index), "index schema");
        const auto root = std::filesystem::canonical(*sessions::known_root(home, "claude"));
        must(sessions::attach(index, "claude", root, "owner"), "attach");
        transcript = root / "bench" / "0b4f3e1c-8f5e-4d7a-9f00-1234567890ab.jsonl";
        std::filesystem::create_directories(transcript.parent_path());
        std::ofstream out(transcript, std::ios::binary);
        for (int i = 0; i < TURNS; ++i) {
            const std::string role = i % 2 ? "assistant" : "user";
            json::Value content = json::Value::array();
            content.push_back({{"type", "text"}, {"text", fmt::format("{:04} ", i) + std::string(TURN_CHARS - 5, 'w')}});
            const json::Value line = {{"type", role},
                                      {"timestamp", "2026-01-01T00:00:00Z"},
                                      {"cwd", "/work/app"},
                                      {"message", {{"role", role}, {"content", content}}}};
            out << line.dump() << "\n";
        }
        out.close();
        must(sessions::index_file(index, "claude", transcript, 1 << 24), "index");
        session_key = sessions::session_key("claude", transcript);
        ranges = must(index.query_all(
                          "SELECT byte_offset, byte_len FROM runtime_session_turns WHERE session_key=?1 ORDER BY ordinal",
                          [](const storage::Statement& row) { return Range{row.column_int64(0), row.column_int64(1)}; },
                          session_key),
                      "ranges");
        if (ranges.size() != TURNS) bench::die("the transcript did not index 100 turns");
    }
};

World& world() {
    static World made;
    return made;
}

void BM_JournalAppendOverHttp(benchmark::State& state) {
    auto& w = world();
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string body = json::Value{{"project", w.project.id},
                                             {"entry", fmt::format("Session {} shipped the pier and checked tides.", ++n)}}
                                     .dump();
        state.PauseTiming();
        ondova::listener::node::node_agent_rate_limiter().clear();
        state.ResumeTiming();
        const int status = exchange(w.loopback->port(), request("POST", "/v1/journal", w.key, body));
        if (status != 200) state.SkipWithError(fmt::format("status {}", status).c_str());
    }
}
BENCHMARK(BM_JournalAppendOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalMemoryWriteAndAppendFloor(benchmark::State& state) {
    auto& w = world();
    const auto path = w.dir->path() / "floor-journal.md";
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string entry = fmt::format("Floor {} shipped the pier and checked tides.", ++n);
        const std::string time = now_rfc3339();
        auto record = memory::node::agent_journal_record({.account_ref = "account.42",
                                                          .device_id = w.device_id,
                                                          .agent = "agent.bench",
                                                          .project_id = w.project.id,
                                                          .project_name = w.project.name,
                                                          .project_folder = *w.project.folder,
                                                          .entry = entry,
                                                          .occurred_at = time,
                                                          .sensitive = false});
        if (!record) {
            state.SkipWithError(record.error().c_str());
            break;
        }
        const std::string block = "\n<!-- talix:" + record->memory_id + " -->\n## " + time.substr(0, 10) +
                                  ", Bench\n\n" + entry + "\n";
        auto written = memory::commands::import_continuity_record_under_authority(*w.memory, "account.42",
                                                                                  std::move(*record));
        if (!written || ::write(file.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            state.SkipWithError("floor write failed");
    }
}
BENCHMARK(BM_JournalMemoryWriteAndAppendFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionReadOverHttp(benchmark::State& state) {
    auto& w = world();
    const std::string body =
        json::Value{{"id", w.session_key}, {"maxTurns", 100}, {"maxChars", 40000}}.dump();
    const std::string req = request("POST", "/v1/sessions/read", w.key, body);
    for (auto _ : state) {
        state.PauseTiming();
        ondova::listener::node::node_agent_rate_limiter().clear();
        state.ResumeTiming();
        const int status = exchange(w.loopback->port(), req);
        if (status != 200) state.SkipWithError(fmt::format("status {}", status).c_str());
    }
}
BENCHMARK(BM_SessionReadOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionByteRangesFloor(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        UniqueFd file(::open(w.transcript.c_str(), O_RDONLY | O_CLOEXEC));
        std::size_t total = 0;
        std::string buffer;
        for (const Range& r : w.ranges) {
            buffer.resize(static_cast<std::size_t>(r.length));
            total += static_cast<std::size_t>(::pread(file.get(), buffer.data(), buffer.size(), r.offset));
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SessionByteRangesFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
