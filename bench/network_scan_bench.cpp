// The local network scan's host stage, side by side with its floor in one
// run, inside a veth network of the program's own (10.77.0.1/24, three
// local addresses with listeners as the hosts that answer; nothing leaves
// the namespace):
//   BM_HostScan                 scan_local_network_hosts over the 253 other
//                               hosts of the /24, progress counted
//                               (events_per_s);
//   BM_HostScanFloor            the same 253 x 9 connects with 90 ms
//                               time-outs on 16 plain threads taking hosts
//                               from one atomic index, nothing else;
//   BM_HostScanCancel           a scan cancelled at its first report with a
//                               scanned host: cancel_latency_ms is the time
//                               from the flag going up to the scan's return.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "machines/network_scan/lan_probe.h"
#include "support/veth_network.h"

namespace {

using namespace talix::machines::network_scan;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint32_t>& hosts() {
    static const std::vector<std::uint32_t> list = ipv4_24_hosts(*parse_ipv4("10.77.0.1"));
    return list;
}

void BM_HostScan(benchmark::State& state) {
    std::uint64_t events = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        const auto start = Clock::now();
        auto outcome = scan_local_network_hosts(hosts(), flag,
                                                [&](std::uint64_t, std::uint64_t, std::uint64_t, std::string_view) {
                                                    ++events;
                                                });
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!outcome || outcome->candidates.size() != 3 || outcome->scanned_hosts != 253) std::abort();
    }
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
}

void BM_HostScanFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<int> open{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 16; ++i)
            workers.emplace_back([&] {
                for (std::size_t index = next.fetch_add(1); index < hosts().size(); index = next.fetch_add(1))
                    for (const auto& row : PROBE_PORTS)
                        if (probe_tcp_port(hosts()[index], row.port, PROBE_CONNECT_TIMEOUT)) open.fetch_add(1);
            });
        for (auto& worker : workers) worker.join();
        if (open.load() != 4) std::abort();
    }
}

void BM_HostScanCancel(benchmark::State& state) {
    double latency_ms = 0;
    for (auto _ : state) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        Clock::time_point raised{};
        auto outcome = scan_local_network_hosts(
            hosts(), flag, [&](std::uint64_t scanned, std::uint64_t, std::uint64_t, std::string_view) {
                if (scanned > 0 && !flag->load()) {
                    raised = Clock::now();
                    flag->store(true);
                }
            });
        const auto ended = Clock::now();
        if (!outcome || outcome->scanned_hosts >= 253) std::abort();
        latency_ms = std::max(latency_ms, std::chrono::duration<double, std::milli>(ended - raised).count());
    }
    state.counters["cancel_latency_ms"] = latency_ms;
}

BENCHMARK(BM_HostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostScanFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostScanCancel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    auto network = talix::test::VethNetwork::enter({"10.77.0.20", "10.77.0.30", "10.77.0.40"});
    if (!network) {
        std::fprintf(stderr, "no veth network: %s\n", network.error().c_str());
        return 1;
    }
    for (const auto& [address, port] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"10.77.0.20", 22}, {"10.77.0.20", 3001}, {"10.77.0.30", 80}, {"10.77.0.40", 443}})
        if (!(*network)->listen(address, port)) return 1;
    if (!talix::test::VethNetwork::is_sealed()) {
        std::fprintf(stderr, "the scan could leave its namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
