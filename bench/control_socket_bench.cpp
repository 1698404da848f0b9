// The control socket's round trip as the command-line client sees it:
// connect, one "reflex.status" request, the whole reply, against a bare
// Unix-socket echo of the same bytes (a listener with a thread per
// connection that writes back the line it read). The product's socket runs
// its real peer check, reader, parser and the reflex diagnostics over a
// workspace folder and a private keyring. Reported per run: the mean of
// Google Benchmark and, as counters, the 50th and 99th percentile of the
// single round trips, with 1 and 32 clients at once.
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
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/test_support.h"
#include "keyring_bench.h"
#include "local_control/local_control.h"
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

// The floor: accept, read one line, write it back, close; a thread each.
class EchoServer {
public:
    explicit EchoServer(std::string path) : m_path(std::move(path)) {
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
            std::thread([client] {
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
            }).detach();
        }
    }

    std::string m_path;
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
        s->control_path = (runtime / "talix-os" / "control-v1.sock").string();
        s->echo_path = (s->dir->path() / "echo.sock").string();
        s->echo = std::make_unique<EchoServer>(s->echo_path);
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
void BM_BareUnixSocketEcho(benchmark::State& state) { measure(state, setup().echo_path); }

BENCHMARK(BM_ControlSocketReflexStatus)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_BareUnixSocketEcho)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
