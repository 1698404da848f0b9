// The account's assistant persona, limits and provider: the defaults every store
// opening makes sure of, the identity (its presentation only under seal)
// and the runtime settings with their bounds. Each change is one statement.
// On the store's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"

namespace talix::storage {
class Connection;
class Statement;
}  // namespace talix::storage

namespace talix::ruvek::store {

inline constexpr std::string_view DEFAULT_DISPLAY_NAME = "Ruvek";
inline constexpr std::string_view DEFAULT_PERSONALITY = "Direct, proof-first, local-control oriented.";
inline constexpr std::string_view DEFAULT_MODEL = "openai/gpt-4.1-mini";
inline constexpr std::int64_t DEFAULT_MAX_CONTEXT_MESSAGES = 24;

struct RuvekIdentityUpdate {
    std::string display_name;
    std::string personality;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
};

struct RuvekRuntimeSettingsUpdate {
    std::string model;
    std::int64_t max_context_messages = 0;
    std::int64_t iteration_limit = 0;
    std::int64_t tool_batch_limit = 0;
    std::int64_t tool_concurrency = 0;
    std::int64_t tool_timeout_seconds = 0;
    std::int64_t provider_timeout_seconds = 0;
    std::int64_t run_timeout_seconds = 0;
    std::int64_t no_progress_repeat_limit = 0;
    std::int64_t invalid_tool_retry_limit = 0;
    std::int64_t malformed_args_retry_limit = 0;
    std::int64_t context_recent_iterations = 0;
    std::int64_t context_tool_output_chars = 0;
    std::string mutating_approval_mode;
    // Checked against the model's context by the caller; here only against
    // the fixed ranges.
    types::GenerationSettings generation = {};
};

// The identity row (sealed already, so no later opening can find it without
// its presentation) and the settings row, each only when missing; existing
// rows are left exactly as they are. Then the built-in tools and the first
// permission of every registered tool (ensure_tool_defaults).
[[nodiscard]] Result<void> ensure_account_defaults(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                   std::string_view owner_account_ref);

// A row of id, presentation_ciphertext, created_at, updated_at.
[[nodiscard]] Result<types::RuvekIdentity> row_to_identity(const storage::Statement& row,
                                                           const cipher::RuvekFieldCipher& cipher,
                                                           std::string_view owner_account_ref);

[[nodiscard]] Result<types::RuvekIdentity> load_identity(storage::Connection& db,
                                                         const cipher::RuvekFieldCipher& cipher,
                                                         std::string_view owner_account_ref);
[[nodiscard]] Result<types::RuvekIdentity> update_identity(storage::Connection& db,
                                                           const cipher::RuvekFieldCipher& cipher,
                                                           std::string_view owner_account_ref,
                                                           const RuvekIdentityUpdate& update);

[[nodiscard]] Result<types::RuvekRuntimeSettings> load_settings(storage::Connection& db,
                                                                std::string_view owner_account_ref);
[[nodiscard]] Result<types::RuvekRuntimeSettings> update_settings(storage::Connection& db,
                                                                  std::string_view owner_account_ref,
                                                                  const RuvekRuntimeSettingsUpdate& update);

// The account's settings with only the model changed (the provider's own
// choice of a model it listed, so no route check applies); the other
// values stay as they are.
[[nodiscard]] Result<types::RuvekRuntimeSettings> save_settings_model(storage::Connection& db,
                                                                      std::string_view owner_account_ref,
                                                                      std::string_view model);
// The sampling values against their fixed ranges (temperature 0 to 2, top-p
// 0 to 1, a length of at least 1 token), each with its field's sentence.
[[nodiscard]] Result<types::GenerationSettings> checked_generation(const types::GenerationSettings& values);
// Three nullable columns (temperature, top_p, max_output_tokens) from `first`.
[[nodiscard]] types::GenerationSettings generation_columns(const storage::Statement& row, int first);

// A model the account's settings named that the provider's route does not
// offer, and the route's model put in its place.
struct RouteModelChange {
    std::string from;
    std::string to;
    // Whether `to` is the model the provider check's test prompt ran on
    // (otherwise it comes from the route's built-in list).
    bool proven = false;
};

// When the settings' model is a built-in model of another route (the
// starting default, or a choice kept from an earlier provider), a model of
// the OpenAI-compatible server last in use while another provider serves,
// or any model an OpenAI-compatible server in use does not list, saves the
// route's model in its place (model_catalog::route_model_replacement) and
// says what changed; nothing while the provider is not ready for execution
// or is a command-line runtime, and nothing is written when the model stays.
[[nodiscard]] Result<std::optional<RouteModelChange>> correct_route_model(storage::Connection& db,
                                                                          std::string_view owner_account_ref);

// A correction made where the chat cannot say it (the provider check), kept
// in this process for the chat's next reading, which says it once; a later
// one replaces it. Any thread.
void keep_unshown_route_model_change(std::string_view owner_account_ref, RouteModelChange change);
[[nodiscard]] std::optional<RouteModelChange> take_unshown_route_model_change(std::string_view owner_account_ref);

// The account's provider: its selected command-line runtime as that reports
// it, else the vault's core-lane provider with the settings model, else the
// unconfigured state ("needs_setup") with the settings model.
[[nodiscard]] Result<types::RuvekProviderState> provider_state(storage::Connection& db,
                                                               std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
