// The continuity listener's request reader on a 4 MiB body (a sync push)
// and a 16 MiB body (a catalog upload) arriving over a socket pair, beside
// the floor of recv() into one buffer of the same size from the same
// writer. Both read 4096 bytes at a time, as the reader does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ondova/listener/http_request.h"

namespace {

using namespace talix;

struct Request {
    std::string bytes;
    std::size_t body = 0;
};

Request make_request(std::string_view target, std::size_t body) {
    Request r;
    r.body = body;
    r.bytes = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    r.bytes.append(body, 'a');
    return r;
}

const Request& request_for(std::int64_t size) {
    static const Request push = make_request("/v1/continuity/sync/push", 4 * 1024 * 1024 - 256);
    static const Request catalog = make_request("/v1/skills/upload", 16 * 1024 * 1024);
    return size == 4 ? push : catalog;
}

// A connected pair whose far end a thread fills with `bytes` and then shuts.
struct Pair {
    int fds[2] = {-1, -1};
    std::thread writer;
    explicit Pair(const std::string& bytes) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        writer = std::thread([this, &bytes] {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fds[1], SHUT_WR);
        });
    }
    ~Pair() {
        writer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

void BM_ListenerReader(benchmark::State& state) {
    const Request& request = request_for(state.range(0));
    for (auto _ : state) {
        Pair pair(request.bytes);
        auto read = ondova::listener::read_http_request(pair.fds[0]);
        if (!read || read->body.size() != request.body) state.SkipWithError("the reader did not read the body");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.bytes.size()));
}

void BM_RecvFloor(benchmark::State& state) {
    const Request& request = request_for(state.range(0));
    std::vector<char> buffer(request.bytes.size());
    for (auto _ : state) {
        Pair pair(request.bytes);
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::recv(pair.fds[0], buffer.data() + got, std::min<std::size_t>(4096, buffer.size() - got), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != buffer.size()) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.bytes.size()));
}

BENCHMARK(BM_ListenerReader)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecvFloor)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
