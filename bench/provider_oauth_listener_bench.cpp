// A callback carrying the attempt's code and state, answered by the loopback
// listener, on an idle listener and during a flood of 200 slow and oversized
// clients. The attempt's completion is claimed first, so every callback runs
// the whole reader and check path and is answered 202 without retiring the
// listener. The counters give the share of callbacks the flood pushed to a
// 503 (the listener serves at most 8 connections per socket at once).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "common/ids.h"
#include "providers/oauth/listener.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::providers::oauth;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "provider_oauth_listener_bench: %s\n", what.c_str());
    std::exit(1);
}

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

std::string status_of_reply(int fd) {
    std::string reply;
    char buffer[1024];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.size() >= 12 ? reply.substr(9, 3) : std::string("none");
}

struct Listener {
    std::uint16_t port = 0;
    ProviderOAuthPendingSecret pending;

    Listener() {
        auto free_port = test::free_loopback_port();
        if (!free_port) die(free_port.error());
        port = *free_port;
        pending.provider = "openai";
        pending.owner_account_id = 42;
        pending.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
        pending.state = "bench-state";
        pending.expires_at_epoch_ms = now_epoch_millis() + 3'600'000;
        auto ok = [](const ProviderOAuthCallbackRecord&) -> Result<void> { return {}; };
        if (auto started = ensure_oauth_callback_listener(pending, ok, ok); !started) die(started.error());
        if (!try_claim_oauth_completion(pending).value_or(false)) die("could not claim the attempt");
    }
};

Listener& listener() {
    static Listener l;
    return l;
}

void run_callbacks(benchmark::State& state) {
    const auto& l = listener();
    const std::string request = "GET /auth/callback?code=c1&state=bench-state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(l.port) + "\r\n\r\n";
    std::int64_t refused = 0;
    for (auto _ : state) {
        UniqueFd fd = connect_to(l.port);
        if (fd.get() < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        (void)send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        const std::string status = status_of_reply(fd.get());
        if (status == "503") ++refused;
        else if (status != "202") {
            state.SkipWithError(("unexpected status " + status).c_str());
            break;
        }
    }
    state.counters["refused_503"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
}

void BM_ValidCallbackIdle(benchmark::State& state) { run_callbacks(state); }
BENCHMARK(BM_ValidCallbackIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ValidCallbackDuringFlood(benchmark::State& state) {
    const auto& l = listener();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    // 100 slow clients (a head trickled in) and 100 oversized ones (20000
    // bytes without an end), each reconnecting when answered.
    for (int i = 0; i < 200; ++i) {
        flood.emplace_back([&, oversized = i % 2 == 1] {
            while (!stop.load()) {
                UniqueFd fd = connect_to(l.port);
                if (fd.get() < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                if (oversized) {
                    const std::string junk = "GET /auth/callback HTTP/1.1\r\nX: " + std::string(20000, 'a');
                    (void)send(fd.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
                } else {
                    (void)send(fd.get(), "GET /auth", 9, MSG_NOSIGNAL);
                }
                pollfd p{fd.get(), POLLIN, 0};
                while (!stop.load() && poll(&p, 1, 50) == 0) {
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_callbacks(state);
    stop = true;
    for (auto& t : flood) t.join();
}
BENCHMARK(BM_ValidCallbackDuringFlood)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
