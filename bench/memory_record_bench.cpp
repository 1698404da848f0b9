// The memory record codec over 10,000 record texts of about 2 KB: reading
// (strict parse plus the field table), writing, and the canonical text the
// ledger hashes, next to nlohmann's plain parse and dump of the same texts,
// the floor any reader and writer over nlohmann values pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/types/record.h"

namespace {

using talix::json::Value;
using namespace talix::memory::types;

constexpr std::size_t RECORDS = 10'000;

MemoryRecord make_record(std::uint64_t i) {
    MemoryRecord r;
    r.memory_id = "memory.fact." + std::to_string(100000 + i);
    r.kind = static_cast<MemoryKind>(i % 11);
    r.title = "Note " + std::to_string(i) + " \xE2\x80\x94 caf\xC3\xA9";
    std::string body = "# Heading\n\nSome text with \"quotes\", a tab\there and a path /usr/share/doc.\n";
    while (body.size() < 1100) body += "- item " + std::to_string(body.size()) + " \xE6\x97\xA5\xE6\x9C\xAC and more words\n";
    r.markdown = body;
    r.data = {{"type", "note"},
              {"score", -static_cast<std::int64_t>(i)},
              {"ratio", 1.0 / static_cast<double>(i + 3)},
              {"nested", {{"z", Value::array({1, 2, 3})}, {"a", {{"deep", true}, {"label", "x"}}}}}};
    r.field_classification = MemoryFieldClassification::standard;
    r.tags = {"work", "project-" + std::to_string(i % 7), "\xC3\xBC" "ber"};
    r.links = {"memory.fact.1", "memory.fact.2"};
    r.project_id = "project.p" + std::to_string(i % 13);
    r.provenance = {"talix_desktop_operator", std::nullopt, "ruvek", "device.desk", "2024-06-11T10:00:00.000Z",
                    {"evidence.a", "evidence.b"}};
    r.confidence = 0.5 + static_cast<double>(i % 50) / 100.0;
    r.fresh_until = "2025-06-11T10:00:00Z";
    r.revision = static_cast<std::int64_t>(i % 9 + 1);
    r.hlc = {"2024-06-11T10:00:00.000Z", static_cast<std::int64_t>(i % 5), "device.desk"};
    r.origin_device_id = "device.desk";
    r.event_id = "event.memory." + std::to_string(i) + "0123456789abcdef0123456789";
    r.content_hash = std::string(64, 'a');
    r.created_at = "2024-06-11T10:00:00Z";
    r.updated_at = "2024-06-11T10:00:00.000Z";
    return r;
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        out.reserve(RECORDS);
        for (std::uint64_t i = 0; i < RECORDS; ++i) out.push_back(talix::dispatcher::write_text(make_record(i)).value());
        return out;
    }();
    return all;
}

const std::vector<MemoryRecord>& records() {
    static const std::vector<MemoryRecord> all = [] {
        std::vector<MemoryRecord> out;
        for (const auto& text : texts()) out.push_back(talix::dispatcher::read_text<MemoryRecord>(text).value());
        return out;
    }();
    return all;
}

void report(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const auto& text : texts()) bytes += text.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["avg_record_bytes"] = static_cast<double>(bytes) / RECORDS;
}

// The floor: nlohmann's own parse and dump of each text.
void BM_NlohmannParseDump(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto dumped = nlohmann::json::parse(text).dump();
            benchmark::DoNotOptimize(dumped);
        }
    }
    report(state);
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto record = talix::dispatcher::read_text<MemoryRecord>(text);
            benchmark::DoNotOptimize(record);
        }
    }
    report(state);
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
    records();
    for (auto _ : state) {
        for (const auto& record : records()) {
            auto text = talix::dispatcher::write_text(record);
            benchmark::DoNotOptimize(text);
        }
    }
    report(state);
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_ContentHashText(benchmark::State& state) {
    records();
    for (auto _ : state) {
        for (const auto& record : records()) {
            auto text = content_hash_text(record);
            benchmark::DoNotOptimize(text);
        }
    }
    report(state);
}
BENCHMARK(BM_ContentHashText)->Unit(benchmark::kMillisecond);

// What the ledger does per stored text: read, write back and hash.
void BM_ReadWriteHash(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto record = talix::dispatcher::read_text<MemoryRecord>(text);
            auto written = talix::dispatcher::write_text(*record);
            auto hashed = content_hash_text(*record);
            benchmark::DoNotOptimize(written);
            benchmark::DoNotOptimize(hashed);
        }
    }
    report(state);
}
BENCHMARK(BM_ReadWriteHash)->Unit(benchmark::kMillisecond);

}  // namespace
