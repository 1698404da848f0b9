// Fuzzes brain search's index against its scan. The input is split at 0xFF
// bytes into a query, a title, a markdown and a tag; two records are stored
// from them (the second with title and markdown swapped, and tagged with the
// query itself), in a real ledger file whose index keeps every earlier
// input's removals to fold. Property: the indexed search and the scan give
// the same error, or the same matches in the same order with the same
// scores, excerpts and counts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/brain/brain.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"

using talix::fuzz::check;
namespace ledger = talix::memory::ledger;
namespace brain = talix::memory::brain;

namespace {

ledger::MemoryStore& store() {
    static ledger::MemoryStore* opened = [] {
        char pattern[] = "/tmp/talix-fuzz-brain-search-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern);
        auto made = ledger::MemoryStore::open((dir / "talix.db").string());
        // Every input commits a few times; waiting for the disk each time
        // would make a run of seconds per input.
        if (!made || !made->connection().exec("PRAGMA synchronous = OFF")) std::abort();
        return new ledger::MemoryStore(std::move(*made));
    }();
    return *opened;
}

std::string tags_json(const std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    for (const auto& tag : tags)
        if (talix::unicode::is_valid_utf8(tag)) kept.push_back(tag);
    return ledger::encode_json(kept).value_or("[]");
}

void put(talix::storage::Connection& db, const std::string& id, std::string_view title, std::string_view markdown,
         const std::vector<std::string>& tags, std::string_view updated_at) {
    auto done = db.execute(
        "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
        " provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time, hlc_counter,"
        " hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, field_classification)"
        " VALUES (?1, 'fact', ?2, ?3, '{}', ?4, '[]', '{}', 0.5, 'active', 1, 0, ?5, 0, 'device.a', 'device.a',"
        " 'event.' || ?1, 'hash', ?5, ?5, 'standard')",
        id, title, markdown, tags_json(tags), updated_at);
    check(done.has_value(), "a fuzzed record is stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> fields;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (fields.size() < 3) {
        const std::size_t cut = rest.find('\xFF');
        if (cut == std::string_view::npos) break;
        fields.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    fields.push_back(rest);
    fields.resize(4);
    const std::string_view query = fields[0];
    auto& db = store().connection();
    put(db, "memory.fuzz.a", fields[1], fields[2], {std::string(fields[3])}, "2025-05-01T10:00:00Z");
    put(db, "memory.fuzz.b", fields[2], fields[1], {std::string(query)}, "2025-05-01T10:00:00Z");

    auto indexed = brain::brain_search(store(), query, 25);
    auto scanned = brain::brain_search_scan(store(), query, 25);
    check(indexed.has_value() == scanned.has_value(), "both paths accept or refuse the query");
    if (!scanned) {
        check(indexed.error() == scanned.error(), "both paths refuse with the same sentence");
    } else {
        check(indexed->total_standard_matches == scanned->total_standard_matches, "the match counts agree");
        check(indexed->withheld_sensitive_count == scanned->withheld_sensitive_count, "the withheld counts agree");
        check(indexed->matches.size() == scanned->matches.size(), "the same number of matches");
        for (std::size_t i = 0; i < scanned->matches.size(); ++i) {
            const auto& a = indexed->matches[i];
            const auto& b = scanned->matches[i];
            check(a.memory_id == b.memory_id && a.score == b.score && a.excerpt == b.excerpt,
                  "the same matches in the same order with the same scores and excerpts");
        }
    }
    check(db.exec("DELETE FROM memory_records").has_value(), "the records are removed");
    return 0;
}
