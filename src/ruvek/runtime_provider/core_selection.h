// Choosing an agent command-line runtime as the assistant's core provider,
// and the catalog of such runtimes. No runtime is discovered in this build:
// the catalog is empty and every selection is refused with the sentence of
// an undiscovered runtime. Any thread; both may block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view RUNTIME_NOT_DISCOVERED = "Runtime has not been discovered for this account";

// What the interface asks for; every member may be absent or null.
struct SetCoreRuntimeProviderInput {
    std::optional<std::string> runtime_id;
    std::optional<std::string> mode;
    std::optional<std::string> model_id;
};
const dispatcher::RecordTable& record_table(const SetCoreRuntimeProviderInput*);
void from_json(const json::Value& value, SetCoreRuntimeProviderInput& out);

// The chosen runtime (none when no runtime is chosen) and the runtimes that
// could be chosen.
struct CoreRuntimeProviderCatalog {
    std::optional<json::Value> selected;
    std::vector<json::Value> runtimes;
};
// {"selected":...,"runtimes":[...]}, in that order.
[[nodiscard]] json::Ordered to_json(const CoreRuntimeProviderCatalog& catalog);

// Applies the selection (checked against `expected_revision` when given;
// `verify` proves the runtime before it is activated).
[[nodiscard]] Result<void> apply_runtime_selection(const SetCoreRuntimeProviderInput& input,
                                                   std::optional<std::int64_t> expected_revision, bool verify);

// The catalog of the signed-in account.
[[nodiscard]] Result<CoreRuntimeProviderCatalog> core_runtime_provider_catalog();

}  // namespace talix::ruvek::runtime_provider
