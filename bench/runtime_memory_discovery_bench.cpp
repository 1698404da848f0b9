// Runtime memory discovery at its largest, against a floor measured in the
// same run: a home whose ".claude" holds a CLAUDE.md and one project with
// 199 memory files, each just under 512 KiB of markdown with a heading every
// 4 KiB (200 sources, about 100 MiB, the most one discovery reads; the
// candidate limit of 200 is reached early, so most files are read and cut
// without yielding). The floor opens, reads and SHA-256s the same files by
// path. Discovery's time is what the memory session lock is held for.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "memory/runtime_import/discovery.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory::runtime_import;
namespace fs = std::filesystem;

constexpr int FILES = 199;
constexpr std::size_t FILE_BYTES = 524000;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "cannot set up the benchmark: %s\n", what.c_str());
    std::abort();
}

std::string markdown_file(int seed) {
    std::string text;
    int section = 0;
    while (text.size() + 4096 < FILE_BYTES) {
        text += "## Section " + std::to_string(seed) + "." + std::to_string(section++) + "\n";
        while (text.size() % 4096 < 4000) text += "The project keeps its build notes and habits here. ";
        text += "\n";
    }
    return text;
}

struct Home {
    talix::test::TempDir dir;
    fs::path home;
    std::vector<fs::path> files;
};

Home& home() {
    static std::optional<Home> made;
    if (made) return *made;
    auto dir = talix::test::TempDir::create("talix-runtime-bench");
    if (!dir) give_up(dir.error());
    const fs::path home = dir->path() / "home";
    std::vector<fs::path> files;
    const fs::path memory = home / ".claude" / "projects" / "big" / "memory";
    fs::create_directories(memory);
    files.push_back(home / ".claude" / "CLAUDE.md");
    for (int i = 0; i < FILES; ++i) files.push_back(memory / ("note" + std::to_string(1000 + i) + ".md"));
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ofstream out(files[i], std::ios::binary);
        out << markdown_file(static_cast<int>(i));
        if (!out) give_up("write " + files[i].string());
    }
    made.emplace(Home{std::move(*dir), home, std::move(files)});
    return *made;
}

void BM_Discovery(benchmark::State& state) {
    auto& h = home();
    const std::string binding(64, 'b');
    for (auto _ : state) {
        auto found = discover_runtime_memory_under(h.home, std::nullopt, binding);
        if (!found) give_up(found.error());
        if (found->result.scanned_source_count != 200) give_up("not every source was read");
        benchmark::DoNotOptimize(found->materials.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * static_cast<std::int64_t>(FILE_BYTES));
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Floor(benchmark::State& state) {
    auto& h = home();
    for (auto _ : state) {
        for (const auto& file : h.files) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            benchmark::DoNotOptimize(crypto::sha256_hex(bytes.str()));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * static_cast<std::int64_t>(FILE_BYTES));
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
