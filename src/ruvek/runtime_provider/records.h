// The records that travel between runtime discovery, the runtime tables, the
// provider client and the interface: the catalog option of one tool, the
// account's binding, the catalog, the snapshot a client is built from, and
// the identifiers and the model-id rule. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/runtime_provider/live_tests.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view CODEX = "codex";
inline constexpr std::string_view CLAUDE_CODE = "claude-code";

// "codex-runtime" / "claude-code-runtime", else "Unsupported inference runtime".
[[nodiscard]] Result<std::string> provider_id(std::string_view runtime_id);
// The runtime id of a provider id (exact); none for any other text.
[[nodiscard]] std::optional<std::string> runtime_id_of(std::string_view provider_id);
// "codex" for Codex, "claude" for Claude Code.
[[nodiscard]] std::string_view executable_name(std::string_view runtime_id);

// 1 to 200 bytes, no leading "-", no White_Space or control character.
[[nodiscard]] bool valid_model(std::string_view model_id);

// One tool as discovered for the signed-in account.
struct CoreRuntimeProviderOption {
    std::string runtime_id;
    std::string provider_id;
    std::string label;
    bool installed = false;
    bool authenticated = false;
    std::string status;
    std::string message;
    std::vector<model_catalog::ProviderModel> models;
    std::string model_source;
    std::string checked_at;
    // Identifies the tool's signed-in account; never written to JSON.
    std::string principal;

    friend bool operator==(const CoreRuntimeProviderOption&, const CoreRuntimeProviderOption&) = default;
};

// The account's chosen tool and model.
struct CoreRuntimeProviderBinding {
    std::string runtime_id;
    std::string model_id;
    std::string status;
    bool verified = false;
    std::optional<std::string> observed_model;
    std::string checked_at;

    friend bool operator==(const CoreRuntimeProviderBinding&, const CoreRuntimeProviderBinding&) = default;
};

struct CoreRuntimeProviderCatalog {
    std::optional<CoreRuntimeProviderBinding> selected;
    std::vector<CoreRuntimeProviderOption> runtimes;
    // The last live test of each tool in this process (live_tests.h).
    std::vector<CoreRuntimeLiveTest> live_tests;
};

// What a provider client proves is still in force before and during work.
struct RuntimeSnapshot {
    std::string account_ref;
    std::int64_t authority_revision = 0;
    std::string runtime_id;
    std::string principal;
    std::string binding_revision;
    bool selection_required = false;
    // [lane, lane provider id ("inherit" follows the core choice), model id]
    std::optional<std::array<std::string, 3>> native_lane;

    friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};

// Compact JSON, keys in declared order (camelCase; the snapshot snake_case).
[[nodiscard]] json::Ordered to_json(const CoreRuntimeProviderOption& option);
[[nodiscard]] json::Ordered to_json(const CoreRuntimeProviderBinding& binding);
[[nodiscard]] json::Ordered to_json(const CoreRuntimeProviderCatalog& catalog);
[[nodiscard]] json::Ordered to_json(const RuntimeSnapshot& snapshot);
[[nodiscard]] std::string to_text(const json::Ordered& value);

// Readers of stored and handed-over texts; the error is the reader's own.
// Options: all ten keys required, others skipped, principal left empty.
[[nodiscard]] Result<CoreRuntimeProviderOption> read_option(std::string_view text);
// Bindings: a missing observedModel reads as null, the rest required.
[[nodiscard]] Result<CoreRuntimeProviderBinding> read_binding(std::string_view text);
// Snapshots: an object (any key order, unknown keys skipped, repeats
// refused, native_lane may be missing) or an array of the seven values.
[[nodiscard]] Result<RuntimeSnapshot> read_snapshot(std::string_view text);

}  // namespace talix::ruvek::runtime_provider
