// What a stopped process leaves of provider credentials, found and removed
// again: clean-ups it staged but did not finish, and API keys it wrote to the
// keyring that no state came to name (a save killed between its keyring
// write and its commit, or between the commit and the clean-up of the key it
// replaced).
//
// A keyring entry is known to be this workspace's only through the
// workspace's own database: every API key is recorded in
// `provider_secret_entries` (owner, credential id, provider) before it is
// written, and the credential id carries a fresh random UUID, so no other
// workspace names the same entry. Entries without such a record (written by
// another workspace, or by an older build) are never touched. Removal goes
// through the staged clean-up of provider_cleanup.h, with its ownership
// checks and its `provider_cleanup_status` trace.
//
// Any thread; each database step takes the account-authority transition
// lock for its own connection, so call with no lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "providers/provider_lease.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

// Makes the table of recorded API keys when it is missing, on the caller's
// connection (the workspace initialisation makes it with the rest of the
// schema, so that no later first use changes the schema).
[[nodiscard]] Result<void> ensure_provider_secret_entries_table(storage::Connection& db);

// Records that this workspace is about to write the API key `credential_ref`
// of `owner` and `provider`; the table is made on first use. Call before the
// keyring write, so a key can never exist without its record.
[[nodiscard]] Result<void> record_provider_secret_entry(const std::filesystem::path& root, std::int64_t owner,
                                                        std::string_view provider, std::string_view credential_ref);

// Marks a credential id as a save in progress in this process for the
// value's lifetime: from before its keyring write until its commit and the
// clean-ups after it are done. The sweep leaves such an id alone.
class ProviderSaveInFlight {
public:
    explicit ProviderSaveInFlight(std::string credential_ref);
    ~ProviderSaveInFlight();
    ProviderSaveInFlight(const ProviderSaveInFlight&) = delete;
    ProviderSaveInFlight& operator=(const ProviderSaveInFlight&) = delete;

private:
    std::string m_credential_ref;
};

// Finishes every clean-up staged "pending" for the leased account whose
// credential the state no longer uses: OAuth attempts as their cancel does,
// API keys and OAuth tokens with the staged clean-up. A row whose
// credential the state still names (a change that staged and never
// committed), or that the pending attempt would restore, is left. The
// warnings of the clean-ups that failed.
[[nodiscard]] std::vector<std::string> finish_pending_provider_cleanups(const std::filesystem::path& root,
                                                                        const ProviderAuthorityLease& lease);

// Removes the API keys of the leased account that this workspace recorded
// and that no provider state, "pending" clean-up or save in progress names,
// then forgets their records. The warnings of the removals that failed
// (their records stay, so the next start tries again).
[[nodiscard]] std::vector<std::string> sweep_unnamed_provider_secrets(const std::filesystem::path& root,
                                                                      const ProviderAuthorityLease& lease);

// Both of the above for the signed-in account; nothing when nobody is
// signed in. Run at start-up and after a sign-in.
[[nodiscard]] std::vector<std::string> reconcile_provider_credentials(const std::filesystem::path& root);

}  // namespace talix::providers
