// Fuzzes the reading of a provider's catalog or error reply in the live
// check: every model taken from it has a non-blank id and label and is a
// not-yet-ready network discovery; a
// provider detail taken from it is never blank and carries no white space at
// either end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "providers/provider_verification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const auto& model : providers::classify_provider_verification_response(body, "api_key")) {
        fuzz::check(!model.model_id.empty() && !model.label.empty(), "a model without an id or label was taken");
        fuzz::check(model.source == "network" && !model.execution_ready && !model.is_default,
                    "a discovered model was not a fresh network entry");
    }
    if (auto value = json::parse_strict(body)) {
        if (auto detail = providers::verification_error_detail(*value)) {
            fuzz::check(!detail->empty(), "a blank provider detail was returned");
            fuzz::check(detail->front() != ' ' && detail->back() != ' ', "a provider detail was not trimmed");
        }
    }
    return 0;
}
