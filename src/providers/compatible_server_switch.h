// A switch to a saved OpenAI-compatible server from another setup the user
// is on: the server is checked live first, with the setup left as it was,
// and the setup names the server only once the check passed, in the fenced
// commit a check's outcome always has. The commit of a check's outcome is
// here too, for the check of the setup in use. Any thread but the window's;
// call with no lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "providers/compatible_servers.h"
#include "providers/provider_lease.h"
#include "providers/provider_verification.h"

namespace talix::providers {

// Whether the user is on `setup` (a provider chosen and configured): a
// switch whose check fails leaves such a setup as it was. A first setup
// (nothing chosen, or the step skipped) is not one.
[[nodiscard]] bool setup_in_use(const ProviderSetupState& setup);

// Commits the outcome of `check` for `state` (the setup checked) with the
// lease's fence: verified and ready when it passed, else stored unverified
// with the check's sentence; a passed check also keeps the models it found
// (with the server, for an OpenAI-compatible one) and makes the chat's model
// `chosen_model`, or without one the model the server's check ran on. A setup naming a server that was removed
// meanwhile commits nothing. The committed setup.
[[nodiscard]] Result<ProviderSetupState> commit_provider_check(const std::filesystem::path& root,
                                                               const ProviderAuthorityLease& lease,
                                                               ProviderSetupState state,
                                                               const ProviderCheckResult& check,
                                                               const std::optional<std::string>& chosen_model,
                                                               std::string receipt_action, std::string extra_proof);

struct ServerSwitch {
    ProviderCheckResult check;
    // The setup naming the server, when the check passed and it committed.
    std::optional<ProviderSetupState> committed;
    // Clean-up of the replaced setup's credential that needs attention.
    std::vector<std::string> cleanup_failures;
};

// Checks `server` live with `chosen_model` (none: the account's model when
// the server lists it, else the server's first) while the leased setup stays in use; only a passed
// check makes the server the setup, and the replaced setup then lets go of
// its credential as a save's would. A check stopped by a Disconnect or the
// server's removal: PROVIDER_CHECK_STOPPED, nothing committed.
[[nodiscard]] Result<ServerSwitch> switch_to_checked_server(const std::filesystem::path& root,
                                                            const ProviderAuthorityLease& lease,
                                                            const SavedCompatibleServer& server,
                                                            const std::optional<std::string>& chosen_model);

}  // namespace talix::providers
