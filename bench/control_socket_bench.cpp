// The control socket's round trip as the command-line client sees it:
// connect, one "reflex.status" request, the whole reply, against a bare
// Unix-socket echo of the same bytes (a listener with a thread per
// connection that writes back the line it read). The product's socket runs
// its real peer check, reader, parser and the reflex diagnostics over a
// workspace folder and a private keyring. Reported per run: the mean of
// Google Benchmark and, as counters, the 50th and 99th percentile of the
// single round trips, with 1 and 32 clients at once; with a Pel key stored,
// with 1 client. Beside them, the action in process without the socket, the
// key read alone in process (no key, a key), and the echo answered on the
// accepting thread without a thread of its own, which shows what the thread
// per connection costs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/test_support.h"
#include "keyring_bench.h"
#include "local_control/local_control.h"
#include "reflex/reflex.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view REQUEST = "{\"version\":1,\"action\":\"reflex.status\"}\n";

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// One client round trip; the bytes of the reply.
std::size_t round_trip(const std::string& path) {
    const sockaddr_un address = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        talix::bench::die("could not connect to " + path);
    if (::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) != ssize_t(REQUEST.size()))
        talix::bench::die("could not send the request");
    char buffer[16384];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += std::size_t(n);
    }
    ::close(fd);
    if (total == 0) talix::bench::die("no reply");
    return total;
}

// The floor: accept, read one line, write it back, close; a thread each,
// or (`inline_echo`) on the accepting thread itself, which shows what the
// thread per connection costs.
class EchoServer {
public:
    explicit EchoServer(std::string path, bool inline_echo = false)
        : m_path(std::move(path)), m_inline(inline_echo) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(m_path);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, SOMAXCONN) != 0)
            talix::bench::die("echo server");
        m_thread = std::thread([this] { run(); });
    }
    ~EchoServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }

private:
    void run() {
        while (!m_stop) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (m_inline) {
                echo(client);
            } else {
                std::thread([client] { echo(client); }).detach();
            }
        }
    }

    static void echo(int client) {
        std::string line(8193, '\0');
        std::size_t length = 0;
        while (length < line.size()) {
            const ssize_t n = ::recv(client, line.data() + length, line.size() - length, 0);
            if (n <= 0) break;
            length += std::size_t(n);
            if (std::memchr(line.data(), '\n', length) != nullptr) break;
        }
        ::send(client, line.data(), length, MSG_NOSIGNAL);
        ::close(client);
    }

    std::string m_path;
    bool m_inline = false;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Setup {
    std::optional<talix::test::TempDir> dir;
    talix::dispatcher::testing::TestApp app;
    std::string control_path;
    std::string echo_path;
    std::unique_ptr<EchoServer> echo;
    std::string inline_echo_path;
    std::unique_ptr<EchoServer> inline_echo;
};

Setup& setup() {
    static Setup* s = [] {
        auto* s = new Setup;
        talix::bench::start_private_keyring();
        s->dir.emplace(talix::bench::must(talix::test::TempDir::create("talix-control-bench"), "temporary folder"));
        const fs::path runtime = s->dir->path() / "run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        fs::create_directories(s->dir->path() / "workspace" / "system");
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("TALIX_OS_WORKSPACE_ROOT", (s->dir->path() / "workspace").c_str(), 1);
        talix::bench::must(talix::local_control::start(s->app), "control socket");
        // As the program's exit does: the listener is stopped before the
        // process ends, or its thread would be waited for in vain.
        std::atexit([] { talix::local_control::stop(); });
        s->control_path = (runtime / "talix-os" / "control-v1.sock").string();
        s->echo_path = (s->dir->path() / "echo.sock").string();
        s->echo = std::make_unique<EchoServer>(s->echo_path);
        s->inline_echo_path = (s->dir->path() / "echo-inline.sock").string();
        s->inline_echo = std::make_unique<EchoServer>(s->inline_echo_path, true);
        return s;
    }();
    return *s;
}

void measure(benchmark::State& state, const std::string& path) {
    std::vector<double> micros;
    micros.reserve(4096);
    for (auto _ : state) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(round_trip(path));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_ControlSocketReflexStatus(benchmark::State& state) { measure(state, setup().control_path); }

// Stores a Pel key for the benchmark's run and removes it afterwards.
struct StoredKey {
    explicit StoredKey(benchmark::State& state) : m_state(state) {
        if (auto stored = talix::reflex::reflex_set_key("pel-bench-key-0001"); !stored) state.SkipWithError(stored.error().c_str());
    }
    ~StoredKey() {
        if (auto cleared = talix::reflex::reflex_clear_key(); !cleared) m_state.SkipWithError(cleared.error().c_str());
    }
    benchmark::State& m_state;
};

void BM_ControlSocketReflexStatusWithKey(benchmark::State& state) {
    setup();
    StoredKey key(state);
    measure(state, setup().control_path);
}

// Of that round trip, the key read alone (the Secret Service, and the kernel
// key store when the Secret Service has none), in process; without (0) and
// with (1) a key stored.
void BM_PelKeyRead(benchmark::State& state) {
    setup();
    std::optional<StoredKey> key;
    if (state.range(0) == 1) key.emplace(state);
    for (auto _ : state) {
        const auto read = talix::reflex::key();
        if (read.has_value() != (state.range(0) == 1)) {
            state.SkipWithError("the key read did not find what is stored");
            break;
        }
        benchmark::DoNotOptimize(read);
    }
}
void BM_BareUnixSocketEcho(benchmark::State& state) { measure(state, setup().echo_path); }
void BM_BareUnixSocketEchoWithoutThread(benchmark::State& state) { measure(state, setup().inline_echo_path); }

BENCHMARK(BM_ControlSocketReflexStatus)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_ControlSocketReflexStatusWithKey)->Threads(1)->UseRealTime();
// The whole action in process, without the socket: the configuration, the
// call log and the key read.
void BM_ReflexDiagInProcess(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        auto diag = talix::reflex::reflex_diag();
        if (!diag) {
            state.SkipWithError(diag.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(diag);
    }
}

BENCHMARK(BM_ReflexDiagInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PelKeyRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareUnixSocketEcho)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_BareUnixSocketEchoWithoutThread)->Threads(1)->UseRealTime();

}  // namespace
