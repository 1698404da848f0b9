// Fuzz target: the reader of one catalog model (ruvek/model_catalog/
// provider_model.h), fed through the strict JSON reader. Every accepted model
// written out and read again is the same model, and its written form keeps
// the key order the interface relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ruvek/model_catalog/provider_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using talix::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    if (!value) return 0;
    auto model = ruvek::model_catalog::provider_model_from_json(*value);
    if (!model) return 0;
    json::Ordered written;
    to_json(written, *model);
    auto first = written.begin();
    check(first != written.end() && first.key() == "modelId", "the written model does not start with modelId");
    auto again = ruvek::model_catalog::provider_model_from_json(json::Value::parse(written.dump()));
    check(again.has_value(), "a written model is refused");
    check(*again == *model, "a written model reads back as another model");
    return 0;
}
