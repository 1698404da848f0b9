// The time to answer a trivial read command (read_brain_file_status: the
// status of a brain file path in the workspace, on the blocking pool)
// through the real dispatcher and a real PoolExecutor, from the call to its
// answer on the "main" queue this thread drains: once on an idle dispatcher,
// and once while four long commands hold their lanes: a vault sync (vault
// lane), a knowledge import (knowledge-import lane), a backup export
// (memory-backup lane) and a provider verification (provider-setup lane).
// Each long command is held by a real slow peer: it connects over loopback
// TCP to a listener that accepts and says nothing until the measurement is
// over, the way a stalled sshd, disk or provider holds the real commands.
// Reported: p50 and p99 of 2,000 round trips each, in microseconds, and
// whether all four long commands were still waiting when the last measured
// read answered.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/brain_file_commands.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using dispatcher::testing::AnswerLog;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dispatcher_lanes_bench: %s\n", what.c_str());
    std::exit(1);
}

constexpr int ROUND_TRIPS = 2000;

// A loopback peer that accepts every connection and answers nothing until
// released; then it writes one byte to each and closes.
class SilentPeer {
public:
    SilentPeer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            die("the silent peer could not listen");
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] {
            for (;;) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                std::lock_guard lock(m_mutex);
                m_clients.push_back(client);
                m_changed.notify_all();
            }
        });
    }
    ~SilentPeer() {
        release();
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_acceptor.join();
    }

    std::uint16_t port() const { return m_port; }

    void wait_for_connections(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_clients.size() >= count; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        for (const int client : m_clients) {
            (void)::write(client, "x", 1);
            ::close(client);
        }
        m_clients.clear();
    }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_clients;
};

// The long commands' shared state: where their peer listens.
struct Peer {
    std::uint16_t port = 0;
};

// Connects to the peer and waits for its one byte.
Result<std::string> wait_on_peer(Peer& peer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return fail("the peer could not be reached");
    }
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    ::close(fd);
    if (got != 1) return fail("the peer closed without answering");
    return std::string("done");
}

Result<json::Ordered> brain_file_status(const std::string& path) {
    const auto status = TRY(memory::commands::read_brain_file_status(path));
    (void)status;
    return json::Ordered("read");
}

dispatcher::CommandTable bench_commands() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::state;
    namespace lanes = dispatcher::lanes;
    return {
        command<&wait_on_peer>("sync_memory_vault", on_lane(lanes::VAULT), state<Peer>("peer")),
        command<&wait_on_peer>("import_knowledge_folder", on_lane(lanes::KNOWLEDGE_IMPORT), state<Peer>("peer")),
        command<&wait_on_peer>("export_memory_node_backup", on_lane(lanes::MEMORY_BACKUP), state<Peer>("peer")),
        command<&wait_on_peer>("verify_ruvek_provider", on_lane(lanes::PROVIDER_SETUP), state<Peer>("peer")),
        command<&brain_file_status>("read_brain_file_status", on_blocking_pool, arg<std::string>("path")),
    };
}

struct Bench {
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    SilentPeer peer;
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue main;
    std::shared_ptr<dispatcher::PoolExecutor> executor;
    std::optional<dispatcher::Dispatcher> commands;
    std::string path;

    Bench() {
        auto made = test::TempDir::create("talix-lanes-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        const auto root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        std::error_code made_root;
        std::filesystem::create_directories(root, made_root);
        if (made_root) die("workspace folder: " + made_root.message());
        path = (root / "brain" / "account.7" / "memory.bench.md").string();
        states->manage(std::make_shared<Peer>(Peer{peer.port()}));
        // The production sizes of the pools.
        executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
        auto created = dispatcher::Dispatcher::create({bench_commands()}, states, executor);
        if (!created) die(created.error());
        commands.emplace(std::move(*created));
    }
    ~Bench() { executor->shutdown(); }

    std::shared_ptr<AnswerLog> send(const std::string& command, json::Value arguments) {
        auto call = dispatcher::testing::make_call(command, std::move(arguments), app, [this] { main.wake(); });
        commands->handle(std::move(call.invocation));
        return call.log;
    }
    AnswerLog::Answer receive(const std::shared_ptr<AnswerLog>& log) {
        while (log->count() == 0)
            if (!main.run_next([&] { return log->count() > 0; })) break;
        if (log->count() == 0) die("no answer");
        return log->answers()[0];
    }

    // One round trip of the read, in microseconds.
    double read_once() {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = receive(send("read_brain_file_status", {{"path", path}}));
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        if (answer.status != dispatcher::ReplyStatus::resolved) die("read: " + answer.value.dump());
        return took.count();
    }
};

Bench& bench_once() {
    static Bench b;
    return b;
}

void report(benchmark::State& st, std::vector<double> samples) {
    std::ranges::sort(samples);
    st.counters["p50_us"] = samples[samples.size() / 2];
    st.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_TrivialRead_Idle(benchmark::State& st) {
    Bench& b = bench_once();
    std::vector<double> samples;
    samples.reserve(ROUND_TRIPS);
    for (auto _ : st) samples.push_back(b.read_once());
    report(st, std::move(samples));
}

void BM_TrivialRead_WhileFourLanesHeld(benchmark::State& st) {
    Bench& b = bench_once();
    std::vector<std::shared_ptr<AnswerLog>> long_commands;
    for (const char* name :
         {"sync_memory_vault", "import_knowledge_folder", "export_memory_node_backup", "verify_ruvek_provider"})
        long_commands.push_back(b.send(name, json::Value::object()));
    // Each has reached its peer and waits there.
    b.peer.wait_for_connections(long_commands.size());

    std::vector<double> samples;
    samples.reserve(ROUND_TRIPS);
    for (auto _ : st) samples.push_back(b.read_once());

    const bool all_waited = std::ranges::all_of(long_commands, [](const auto& log) { return log->count() == 0; });
    b.peer.release();
    for (const auto& log : long_commands)
        if (b.receive(log).status != dispatcher::ReplyStatus::resolved) die("a long command failed");
    st.counters["long_commands_waited_to_the_end"] = all_waited ? 1 : 0;
    if (!all_waited) die("a long command ended before the measurement did");
    report(st, std::move(samples));
}

}  // namespace

BENCHMARK(BM_TrivialRead_Idle)->Unit(benchmark::kMicrosecond)->Iterations(ROUND_TRIPS)->UseRealTime();
BENCHMARK(BM_TrivialRead_WhileFourLanesHeld)->Unit(benchmark::kMicrosecond)->Iterations(ROUND_TRIPS)->UseRealTime();
