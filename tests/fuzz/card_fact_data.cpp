// Fuzz target: the context card's one-pass readers of stored text against the
// readers they stand in for. Whenever read_fact_data answers, SQLite's JSON
// functions read the same text the same way (whether it is a profile fact,
// and each of the seven string members); whenever parse_lexical_vector
// answers, the strict JSON reader reads the same array of numbers, bit for
// bit, and it answers exactly when the strict reader does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "memory/ledger/fact_data.h"
#include "memory/node/embedding.h"
#include "storage/sqlite.h"

namespace {

using talix::fuzz::check;

talix::storage::Connection& database() {
    static auto db = talix::storage::Connection::open(":memory:");
    if (!db) talix::fuzz::property_failed("an in-memory database could not be opened");
    return *db;
}

void check_fact_data(const std::string& text) {
    const auto read = talix::memory::ledger::read_fact_data(text);
    if (!read) return;
    const auto expected = talix::memory::ledger::fact_data_by_sqlite(database(), text);
    check(expected.has_value(), "a text the one-pass reader answers is JSON to SQLite");
    check(read->profile_fact == expected->profile_fact, "the profile-fact verdict agrees with SQLite");
    const auto& a = read->data;
    const auto& b = expected->data;
    check(a.key == b.key, "key agrees with SQLite");
    check(a.value == b.value, "value agrees with SQLite");
    check(a.source_agent == b.source_agent, "sourceAgent agrees with SQLite");
    check(a.provenance == b.provenance, "provenance agrees with SQLite");
    check(a.confidence == b.confidence, "confidence agrees with SQLite");
    check(a.reason == b.reason, "reason agrees with SQLite");
    check(a.scope == b.scope, "scope agrees with SQLite");
    check(a.source_kind == b.source_kind, "sourceKind agrees with SQLite");
}

std::optional<std::vector<double>> strict_vector(std::string_view text) {
    auto parsed = talix::json::parse_strict_detailed(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> out;
    for (const auto& element : *parsed) {
        if (!element.is_number()) return std::nullopt;
        out.push_back(element.get<double>());
    }
    return out;
}

void check_lexical_vector(std::string_view text) {
    const auto got = talix::memory::node::parse_lexical_vector(text);
    const auto expected = strict_vector(text);
    check(got.has_value() == expected.has_value(), "the vector reader answers exactly when the strict reader does");
    if (!got) return;
    check(got->size() == expected->size(), "the vector has the strict reader's length");
    for (std::size_t i = 0; i < got->size(); ++i) {
        check(talix::fuzz::same_double((*got)[i], (*expected)[i]), "each number has the strict reader's bits");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_fact_data(text);
    check_lexical_vector(text);
    return 0;
}
