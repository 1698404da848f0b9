// What a lane executes and the proof that it answers: the lane's resolution
// into a provider state and model, the binding hash over everything that
// decides it, the one live check and its verdict, the re-assertion of the
// binding and the storing of a verdict. Functions given a connection run on
// it and take no lock; prepare_and_complete_execution_check takes the
// account transition lock for its pre-flight only and holds nothing across
// the live request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "native_lanes/settings.h"
#include "ruvek/types/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::provider {
class RuvekProviderClient;
}

namespace talix::native_lanes {

inline constexpr std::string_view LANE_CHANGED =
    "Lane configuration changed during the test. Test the current selection again.";
inline constexpr std::string_view CHECK_PROMPT = "Reply with OK to confirm this connection works.";
inline constexpr std::string_view CREDENTIAL_NOT_LOADED =
    "The selected provider credential could not be loaded. Reconnect this provider in Settings, then test again.";

struct LaneExecution {
    NativeLaneSettings settings;
    ruvek::types::RuvekProviderState provider_state;
    bool follows_core = false;
    std::string model;
};

struct NativeLaneExecutionCheck {
    bool succeeded = false;
    std::string checked_at;
    std::string provider;
    std::string model;
    std::string message;

    friend bool operator==(const NativeLaneExecutionCheck&, const NativeLaneExecutionCheck&) = default;
};

const dispatcher::RecordTable& record_table(const NativeLaneExecutionCheck*);
// Keys succeeded, checkedAt, provider, model, message.
void to_json(json::Ordered& out, const NativeLaneExecutionCheck& check);
// All five keys required, others ignored; the reader's error otherwise.
[[nodiscard]] Result<NativeLaneExecutionCheck> read_execution_check(std::string_view text);

[[nodiscard]] Result<LaneExecution> resolve_lane_execution(storage::Connection& db, std::string_view owner_account_ref,
                                                           NativeLane lane);

// SHA-256 (64 lower-case hex digits) over the account, the settings as
// stored, the provider state and its credential reference, the Core model
// when following Core, every vault entry's id, revision and update time, and
// the provider-state revision.
[[nodiscard]] Result<std::string> execution_binding_hash(storage::Connection& db, std::string_view owner_account_ref,
                                                         NativeLane lane);

// The same hash over a resolution already made on `db` (with nothing
// written since), so a caller holding one need not resolve the lane again.
[[nodiscard]] Result<std::string> execution_binding_hash(storage::Connection& db, std::string_view owner_account_ref,
                                                         NativeLane lane, const LaneExecution& execution);

// One live request through `client`; never fails (a failure is a verdict).
[[nodiscard]] NativeLaneExecutionCheck complete_execution_check(ruvek::provider::RuvekProviderClient& client,
                                                                std::string_view provider_id,
                                                                std::string_view model_id);

struct ExecutionCheckContext {
    std::filesystem::path root;
    accounts::authority::ActiveAccountAuthority authority;
    NativeLane lane = NativeLane::node;
    std::string expected_hash;
};

// Builds the client, re-asserts the binding under the transition lock, then
// sends the live check with no lock held.
[[nodiscard]] Result<NativeLaneExecutionCheck> prepare_and_complete_execution_check(
    std::string_view provider_id, std::string_view model_id, const ruvek::types::RuvekProviderState& state,
    const ExecutionCheckContext& context);

[[nodiscard]] Result<void> assert_execution_binding_current(storage::Connection& db,
                                                            const accounts::authority::ActiveAccountAuthority& authority,
                                                            NativeLane lane, std::string_view expected_hash);

// Re-asserts, then replaces the lane's verdict row. Call under the
// transition lock.
[[nodiscard]] Result<void> store_authorized_execution_check(storage::Connection& db,
                                                            const accounts::authority::ActiveAccountAuthority& authority,
                                                            NativeLane lane, std::string_view binding_hash,
                                                            const NativeLaneExecutionCheck& verdict);

}  // namespace talix::native_lanes
