// One selectable model of a provider's catalog, from the built-in list, a
// live discovery or the per-account cache of discoveries. Plain value; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::model_catalog {

inline constexpr const char* SOURCE_STATIC = "static";
inline constexpr const char* SOURCE_NETWORK = "network";
inline constexpr const char* SOURCE_CACHE = "cache";
// The origin of the discovered entry the provider check's test prompt was
// answered with: the one model this route is known to run.
inline constexpr const char* ORIGIN_PROVIDER_CHECK = "provider check test prompt";

struct ProviderModel {
    std::string model_id;
    std::string label;
    // "oauth", "api_key", "runtime", ...
    std::vector<std::string> supported_auth_modes;
    bool is_default = false;
    bool selectable = true;
    bool execution_ready = false;
    // SOURCE_STATIC, SOURCE_NETWORK or SOURCE_CACHE.
    std::string source = SOURCE_STATIC;
    std::optional<std::string> discovered_at;
    // Where a discovered entry came from (the provider's API catalog, the
    // ChatGPT backend's list, the Codex tool's local cache).
    std::optional<std::string> origin;

    // A live discovery: selectable, not default, not execution-ready,
    // source "network", no discovery time or origin yet.
    [[nodiscard]] static ProviderModel discovered(std::string model_id, std::string label,
                                                  std::string auth_mode);

    [[nodiscard]] bool supports(std::string_view auth_mode) const;

    friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

// Keys in order: modelId, label, supportedAuthModes, isDefault, selectable,
// executionReady, source, then discoveredAt and origin, each omitted when
// absent.
void to_json(json::Ordered& out, const ProviderModel& model);

// Reads the form above; discoveredAt and origin may be absent or null.
[[nodiscard]] Result<ProviderModel> provider_model_from_json(const json::Value& value);

}  // namespace talix::ruvek::model_catalog
