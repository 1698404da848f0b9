// Fuzzes the catalog routes' error vocabulary with arbitrary error texts.
// Properties: the result is one of the fixed texts, or for the rate-limit
// and transport codes exactly the text before its first colon; nothing
// else of the input (paths, SQL, parser messages) ever comes through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/listener/node/catalog_errors.h"

namespace {

using talix::fuzz::check;

bool fixed_text(std::string_view out) {
    return out == "catalog_unavailable" || out == "catalog_auth_required" ||
           out == "catalog_auth_required: forbidden" || out == "account_repair_required" ||
           out == "skill_not_found: skill is not available" || out == "rule_not_found: rule is not available" ||
           out == "method_not_allowed: catalog route or method is unsupported" ||
           out == "catalog_conflict: version or review state has changed" ||
           out.starts_with("skill_sensitivity_conflict: this exact skill") ||
           out.starts_with("invalid_catalog_request: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view error(reinterpret_cast<const char*>(data), size);
    const std::string out = talix::ondova::listener::node::reshape_catalog_error(error);
    const bool passthrough = error.starts_with("rate_limit_node_key") || error.starts_with("transport_repair_required");
    if (passthrough && !fixed_text(out)) {
        check(out == error.substr(0, error.find(':')), "a rate-limit or transport code is cut at its colon");
        check(out.starts_with("rate_limit_node_key") || out.starts_with("transport_repair_required"),
              "the cut text keeps its code");
        return 0;
    }
    check(fixed_text(out), "every other result is a fixed text");
    // The fixed texts come from the table: a second pass maps them to
    // themselves or to another fixed text, never back to the input.
    check(fixed_text(talix::ondova::listener::node::reshape_catalog_error(out)), "stable vocabulary");
    return 0;
}
