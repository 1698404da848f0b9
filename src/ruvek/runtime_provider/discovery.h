// Checked runtime discovery: is this tool usable right now as the core
// runtime provider, with which account and which models? The version gate
// and isolation probe first, then the tool's own account and catalog
// questions; the answer is one catalog option with the principal of the
// tool's account. Nothing is cached here. Blocks the caller's thread (a
// blocking worker).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/records.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view DISCOVERED_MESSAGE =
    "Runtime account and catalog found. A successful inference is required before activation.";
// What Claude Code reports as authMethod for a sign-in with a Claude
// subscription account.
inline constexpr std::string_view CLAUDE_SUBSCRIPTION_AUTH_METHOD = "claude.ai";
// The catalog question written to Claude Code (93 bytes with its "\n").
inline constexpr std::string_view CLAUDE_CATALOG_REQUEST =
    R"({"type":"control_request","request_id":"talix_discovery","request":{"subtype":"initialize"}})" "\n";
inline constexpr std::string_view PROBE_MODEL = "talix-probe";
inline constexpr std::chrono::seconds CLAUDE_DISCOVERY_LIMIT{15};

// SHA-256 (64 lowercase hex digits) of the identity's compact JSON with the
// keys sorted at every depth.
[[nodiscard]] std::string principal_of(const json::Value& identity);

// The account identity from `claude auth status --json` output.
[[nodiscard]] Result<json::Value> claude_identity(std::string_view auth_output);

// The models of Claude Code's stream-json control answer.
[[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> claude_catalog(std::string_view output);

// Sorted by id (byte order, stable) with later repeats removed.
void sort_and_dedupe(std::vector<model_catalog::ProviderModel>& models);

[[nodiscard]] Result<CoreRuntimeProviderOption> discover_checked(std::string_view runtime_id, const Guard& guard);

// The models checked discovery finds for the installed tool, with a guard
// that never objects.
[[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> discovered_runtime_models(std::string_view runtime_id);

}  // namespace talix::ruvek::runtime_provider
