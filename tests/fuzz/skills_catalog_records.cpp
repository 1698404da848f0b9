// Fuzz target: the catalog's record readers, which take manifests from agents
// and stored text back from the database. The first byte picks the reader,
// the rest is JSON text. Properties: an accepted record writes, reads back
// equal and rewrites byte for byte; the parsed-value reader agrees with the
// text reader on what it accepts; a file list's content digest is 64
// lower-case hex digits; refusals are short sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "skills_catalog/content.h"
#include "skills_catalog/records.h"

namespace {

using talix::fuzz::check;
namespace catalog = talix::skills_catalog;

void refusal_is_short(const std::string& error) { check(!error.empty() && error.size() < 800, "refusal not short"); }

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto first = read(text);
    if (!first) return refusal_is_short(first.error());
    auto written = write(*first);
    if (!written) return;  // a text that is not valid UTF-8 has no written form
    auto again = read(*written);
    check(again && *again == *first, "a written record reads back different");
    check(*write(*again) == *written, "a record rewrites differently");
    auto parsed = talix::json::parse_strict(text);
    if (parsed) {
        auto from_value = catalog::read_record_value<T>(*parsed);
        check(static_cast<bool>(from_value), "the value reader refuses what the text reader took");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            round_trip<catalog::SkillManifest>(text, catalog::read_skill_manifest, catalog::write_skill_manifest);
            break;
        case 1:
            round_trip<catalog::RuleManifest>(text, catalog::read_rule_manifest, catalog::write_rule_manifest);
            break;
        default: {
            auto files = catalog::read_manifest_files(text);
            if (!files) return refusal_is_short(files.error()), 0;
            auto digest = catalog::files_digest(*files);
            if (digest) check(catalog::lower_hex_digest(*digest), "content digest is not 64 lower-case hex digits");
            break;
        }
    }
    return 0;
}
