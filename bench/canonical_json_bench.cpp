// Canonical JSON and its SHA-256 over a ~64 KB document shaped like the
// records the system hashes (memory records with text, tags, numbers and a
// nested data object), plus the strict reader and nlohmann's own dump() of the
// same value for reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/canonical_json.h"
#include "crypto/sha256.h"

namespace {

using talix::json::Value;

constexpr std::size_t TARGET_BYTES = 64 * 1024;

Value make_record(std::uint64_t i) {
    Value record;
    record["memoryId"] = "mem-" + std::to_string(100000 + i);
    record["kind"] = "fact";
    record["title"] = "Note " + std::to_string(i) + " \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x93\x9D";
    record["markdown"] =
        "# Heading\n\nSome text with \"quotes\", a tab\there and a path /usr/share/doc.\n"
        "- item one\n- item two \xE6\x97\xA5\xE6\x9C\xAC\n";
    record["tags"] = Value::array({"work", "project-" + std::to_string(i % 7), "\xC3\xBC" "ber"});
    record["confidence"] = 0.5 + static_cast<double>(i % 50) / 100.0;
    record["revision"] = i;
    record["tombstone"] = (i % 11) == 0;
    record["projectId"] = nullptr;
    record["hlc"] = {{"wallTime", "2024-06-11T10:00:00.000Z"}, {"counter", i % 5}, {"nodeId", "node-a"}};
    record["data"] = {
        {"score", -static_cast<std::int64_t>(i)},
        {"ratio", 1.0 / static_cast<double>(i + 3)},
        {"big", 1.5e17 * static_cast<double>(i + 1)},
        {"nested", {{"z", Value::array({1, 2, 3})}, {"a", {{"deep", true}}}}},
    };
    return record;
}

const Value& document() {
    static const Value doc = [] {
        Value items = Value::array();
        std::size_t bytes = 0;
        for (std::uint64_t i = 0; bytes < TARGET_BYTES; ++i) {
            items.push_back(make_record(i));
            bytes += talix::json::canonical_json(items.back()).value().size() + 1;
        }
        return Value{{"items", std::move(items)}, {"schemaVersion", 1}};
    }();
    return doc;
}

void BM_CanonicalJson(benchmark::State& state) {
    const Value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = talix::json::canonical_json(doc);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalJson);

// Into a reused buffer, as a signer that builds each message in one buffer
// would. Also shows how much of BM_CanonicalJson is the allocator: with glibc
// malloc a fresh ~64 KB string per call is returned to the system and
// faulted back in every iteration.
void BM_AppendCanonicalJson(benchmark::State& state) {
    const Value& doc = document();
    std::string buffer;
    for (auto _ : state) {
        buffer.clear();
        auto appended = talix::json::append_canonical_json(buffer, doc);
        benchmark::DoNotOptimize(appended);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_AppendCanonicalJson);

void BM_CanonicalJsonSha256(benchmark::State& state) {
    const Value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = talix::json::canonical_json(doc);
        bytes = text->size();
        auto hash = talix::crypto::sha256_hex(*text);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalJsonSha256);

void BM_ParseStrict(benchmark::State& state) {
    const std::string text = talix::json::canonical_json(document()).value();
    for (auto _ : state) {
        auto value = talix::json::parse_strict(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict);

// Reference only: nlohmann's compact dump (not canonical for doubles).
void BM_NlohmannDump(benchmark::State& state) {
    const Value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = doc.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
