// Resident memory of this process over 50,000 reads of one credential from
// a private gnome-keyring through the production Secret Service store
// (linux::Entry::get_password: the search by attributes, then the transfer
// of the secret under the service's session), beside its floor: as many
// reads of a credential that is not there (the same search and the kernel
// key store's probe, no transfer). Counters: the process's resident memory
// after the first 10,000 (rss_warm_mib) and its growth per read over the
// other 40,000 (bytes_per_read), which stays near 0 for both.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "keyring/credential_store.h"
#include "keyring_bench.h"

namespace {

using namespace talix;

constexpr int READS = 50'000;
constexpr int WARM = 10'000;
constexpr const char* SERVICE = "TALIX_OS_BENCH_KEYRING_READS";

double resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    bench::die("no VmRSS in /proc/self/status");
}

template <class F>
void memory_run(benchmark::State& state, F&& one) {
    double warm = 0;
    for (auto _ : state) {
        for (int n = 1; n <= READS; ++n) {
            one();
            if (n == WARM) warm = resident_kib();
        }
    }
    const double end = resident_kib();
    state.counters["rss_warm_mib"] = warm / 1024;
    state.counters["bytes_per_read"] = (end - warm) * 1024 / (READS - WARM);
}

void BM_MemoryPerKeyringRead(benchmark::State& state) {
    bench::start_private_keyring();
    auto entry = keyring::linux::Entry::create(SERVICE, "present");
    if (!entry) bench::die("entry: " + entry.error().text());
    if (auto written = entry->set_password(std::string(32, 'k')); !written) bench::die("write: " + written.error().text());
    memory_run(state, [] {
        auto read = keyring::linux::Entry::create(SERVICE, "present");
        if (!read) bench::die("entry: " + read.error().text());
        auto secret = read->get_password();
        if (!secret || secret->size() != 32) bench::die("the credential did not read back");
    });
}
BENCHMARK(BM_MemoryPerKeyringRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_MemoryPerAbsentKeyringRead(benchmark::State& state) {
    bench::start_private_keyring();
    memory_run(state, [] {
        auto read = keyring::linux::Entry::create(SERVICE, "absent");
        if (!read) bench::die("entry: " + read.error().text());
        auto secret = read->get_password();
        if (secret || !secret.error().is_no_entry()) bench::die("an absent credential was not reported missing");
    });
}
BENCHMARK(BM_MemoryPerAbsentKeyringRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
