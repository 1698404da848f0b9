// The steps every provider command shares: the workspace made sure of, the
// authority lease captured and the fenced commit, each database step under
// the account-authority transition lock for its own connection only. Any
// thread but the window's.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "common/receipt.h"
#include "providers/provider_lease.h"
#include "providers/provider_state.h"

namespace talix::providers {

// A receipt with a fresh id and the current time.
Receipt make_receipt(std::string action, std::string target, std::string result, std::string proof);

// The workspace made sure of, then its root resolved again for the command.
[[nodiscard]] Result<std::filesystem::path> prepare_root();

// The provider authority lease, captured under the transition lock.
[[nodiscard]] Result<ProviderAuthorityLease> capture(const std::filesystem::path& root);

// The fenced commit of `next` with its receipt (and `along`, in the same
// transaction), under the transition lock.
[[nodiscard]] Result<ProviderSetupState> commit(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                                const ProviderSetupState& next, const Receipt& receipt,
                                                const CommitAlong& along = {});

}  // namespace talix::providers
