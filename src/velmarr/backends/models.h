// Velmarr's model catalog: the nine built-in models with their labels,
// runtimes and roles, the default model and model policy, the one mapping of
// a model id to the runtime that runs it, and the two in-memory caches of
// what discovery found (Grok ids from the Grok CLI's probe, Codex models from
// its app server's listing). Every function may be called from any thread;
// each cache has its own lock, taken once per call and never with the other.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::velmarr {

// The three runtimes a Velmarr turn runs on; the order indexes the runtime
// tables.
enum class RuntimeKind { ClaudeCode, Codex, GrokCli };

// "claude-code", "codex", "grok-cli".
[[nodiscard]] std::string_view runtime_id(RuntimeKind kind);
// The kind named by an exact runtime id, or none.
[[nodiscard]] std::optional<RuntimeKind> runtime_from_id(std::string_view id);

struct VelmarrModel {
    std::string_view id;
    std::string_view label;
    std::string_view runtime;
    std::string_view role;
};

// The built-in catalog, in picker order.
[[nodiscard]] std::span<const VelmarrModel> static_models();

// The label of a built-in id (exact, case-sensitive); any other id as given.
[[nodiscard]] std::string model_label(std::string_view model_id);
// "claude-fable-5".
[[nodiscard]] std::string default_model();
// "fixed": the policy of a new session and of a stored one without a policy.
[[nodiscard]] std::string default_model_policy();
// The runtime of a built-in id, else Codex for an id listed by a Codex
// catalog recorded less than 1800 whole seconds ago, else none.
[[nodiscard]] std::optional<RuntimeKind> runtime_for_model(std::string_view model_id);

// A model some discovery reported: its id and display label.
struct DiscoveredModel {
    std::string id;
    std::string label;
};

// The known Grok ids ("grok-4.6", "grok-4.5", in that order, each once) that
// appear as whole tokens (runs of ASCII letters, digits, "-", "." and "_")
// of the Grok CLI's output.
[[nodiscard]] std::vector<std::string> parse_grok_models_output(std::string_view output);
// Replaces the Grok cache whole.
void remember_grok_model_ids(std::vector<std::string> ids);
// A copy of the Grok cache (empty when its lock is poisoned).
[[nodiscard]] std::vector<std::string> grok_discovered_model_ids();

// Replaces the Codex catalog with `models`, recorded at `recorded_at` on the
// monotonic clock (now unless given).
void record_discovered_codex_models(const std::vector<DiscoveredModel>& models);
void record_discovered_codex_models(const std::vector<DiscoveredModel>& models,
                                    std::chrono::steady_clock::time_point recorded_at);
// The Codex catalog's models when it was recorded fewer than `max_age` whole
// seconds ago; none when it is older, never recorded or its lock poisoned.
[[nodiscard]] std::optional<std::vector<DiscoveredModel>> codex_catalog_younger_than(std::chrono::seconds max_age);

// Below this age the models listing does not refresh the Codex catalog.
inline constexpr std::chrono::seconds CODEX_CATALOG_REFRESH_AGE{600};
// Below this age the Codex catalog's models are known models.
inline constexpr std::chrono::seconds CODEX_CATALOG_KNOWN_AGE{1800};

// The built-in catalog as JSON objects {"id","label","runtime","role"}.
[[nodiscard]] json::Ordered static_model_objects();
// Gives each Claude Code entry of `models` the label of the first discovered
// model whose id (ASCII lower-cased) contains the entry's family word (the
// piece of its id between the first and second "-").
void apply_discovered_claude_labels(json::Ordered& models, const std::vector<DiscoveredModel>& discovered);
// Appends, once per id, the recent Codex catalog's models that `models` does
// not hold yet, marked "discovered; suitability unverified".
void append_discovered_codex_models(json::Ordered& models);

}  // namespace talix::velmarr
