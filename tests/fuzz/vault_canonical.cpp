// Fuzz target: the canonical request hash of the vault (vault/vocabulary.h)
// over the canonical writer. The worked example of an entry creation hashes
// to the SHA-256 of its fixed bytes; for any JSON text the strict reader
// accepts, the hash is the SHA-256 of the canonical text, that text reads
// back as the same value, and member order does not change it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/canonical_json.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "vault/vocabulary.h"

namespace {

using talix::fuzz::check;
namespace json = talix::json;
namespace vault = talix::vault;

void check_worked_example() {
    static const bool checked = [] {
        const json::Value request = {{"action", "create"}, {"friendlyLabel", "OpenAI"}, {"isDefault", false},
                                     {"priority", 0},      {"requestedProvider", nullptr},
                                     {"syncPolicy", "desktop-only"}};
        const std::string bytes =
            R"({"action":"create","friendlyLabel":"OpenAI","isDefault":false,"priority":0,"requestedProvider":null,"syncPolicy":"desktop-only"})";
        check(vault::canonical_request_hash(request).value_or("") == vault::hex_sha256(bytes),
              "the worked example's hash is not the SHA-256 of its bytes");
        return true;
    }();
    (void)checked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_worked_example();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    if (!value) return 0;
    auto canonical = json::canonical_json(*value);
    auto hash = vault::canonical_request_hash(*value);
    check(canonical.has_value() == hash.has_value(), "the hash and the canonical text disagree on failure");
    if (!canonical) return 0;
    check(*hash == vault::hex_sha256(*canonical), "the hash is not the SHA-256 of the canonical text");
    auto reread = json::parse_strict(*canonical);
    check(reread.has_value(), "the canonical text does not read back");
    check(json::canonical_json(*reread).value_or("") == *canonical, "the canonical text is not a fixed point");
    // The same members in another order: an ordered copy built backwards.
    if (value->is_object()) {
        json::Ordered backwards = json::Ordered::object();
        for (auto it = value->rbegin(); it != value->rend(); ++it) backwards[it.key()] = json::Ordered(*it);
        check(json::canonical_json(backwards).value_or("") == *canonical, "member order changed the canonical text");
    }
    return 0;
}
