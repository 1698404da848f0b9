#include "ruvek/runtime_provider/core_selection.h"

namespace talix::ruvek::runtime_provider {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const SetCoreRuntimeProviderInput*) {
    using R = SetCoreRuntimeProviderInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::runtime_id>("runtimeId", Presence::optional),
        field<&R::mode>("mode", Presence::optional),
        field<&R::model_id>("modelId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"SetCoreRuntimeProviderInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, SetCoreRuntimeProviderInput& out) {
    out = dispatcher::read_or_throw<SetCoreRuntimeProviderInput>(value);
}

json::Ordered to_json(const CoreRuntimeProviderCatalog& catalog) {
    json::Ordered out = json::Ordered::object();
    out["selected"] = catalog.selected ? json::Ordered(*catalog.selected) : json::Ordered(nullptr);
    json::Ordered runtimes = json::Ordered::array();
    for (const json::Value& runtime : catalog.runtimes) runtimes.push_back(json::Ordered(runtime));
    out["runtimes"] = std::move(runtimes);
    return out;
}

Result<void> apply_runtime_selection(const SetCoreRuntimeProviderInput&, std::optional<std::int64_t>, bool) {
    // No runtime is ever discovered until runtime discovery exists.
    return fail(std::string(RUNTIME_NOT_DISCOVERED));
}

Result<CoreRuntimeProviderCatalog> core_runtime_provider_catalog() { return CoreRuntimeProviderCatalog{}; }

}  // namespace talix::ruvek::runtime_provider
