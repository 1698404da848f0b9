// The node lane's tier-2 extraction worker: one pass leases a batch from
// the account's memory, sends its prompt once to the lane's pinned provider
// and model, and hands the reply (or the failure, to be retried) back to
// memory, which parses and applies it. Each pass runs on a detached thread of
// its own that owns its client and a shared handle on the memory provider;
// starters return at once and report nothing. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/provider/client.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::tools {
class CanonicalMemoryProvider;
}

namespace talix::native_lanes {

// A client pinned to the node lane and what a pass records with its results.
struct Tier2Client {
    ruvek::provider::TalixProviderClient client;
    std::string model;
    // "local", the runtime's provider id, or the HTTP route's label.
    std::string provider_id;
};

inline constexpr std::string_view NODE_CREDENTIAL_UNAVAILABLE =
    "TALIX Node could not access its provider credential. Open Settings and reconnect it.";

// The node lane a pass is pinned to, before its credential is read.
struct Tier2Lane {
    ruvek::types::RuvekProviderState provider_state;
    ruvek::provider::ProviderEndpoints endpoints;
    std::string model;
};

// The node lane when it is ready, or its readiness message. Reads no
// credential.
[[nodiscard]] Result<Tier2Lane> ready_tier2_lane(storage::Connection& db, std::string_view owner_account_ref);

// The lane's client, its credential loaded through `source`; the
// credential sentence when the client cannot be built.
[[nodiscard]] Result<Tier2Client> tier2_client(Tier2Lane lane,
                                               std::shared_ptr<ruvek::provider::RuvekCredentialSource> source);

// The node lane's client and model when the lane is ready; the readiness
// message, or the credential sentence when the client cannot be built.
[[nodiscard]] Result<Tier2Client> pinned_tier2_client(storage::Connection& db, std::string_view owner_account_ref,
                                                      std::shared_ptr<ruvek::provider::RuvekCredentialSource> source);

// Starts one pass of a ready lane on a new detached thread, skipped when no
// thread starts. The thread builds the lane's client first, so the
// credential is read there and not on the caller's; a client that cannot be
// built runs no pass.
void spawn_node_tier2_drain(std::shared_ptr<ruvek::tools::CanonicalMemoryProvider> memory, Tier2Lane lane,
                            std::shared_ptr<ruvek::provider::RuvekCredentialSource> source);

// Starts one pass for the account's node lane when the lane is ready and the
// memory bridge is installed; silent otherwise.
void spawn_account_node_tier2_drain(std::string_view owner_account_ref);

// The pass itself, on the calling thread.
void run_node_tier2_pass(ruvek::tools::CanonicalMemoryProvider& memory, Tier2Client& client);
// The pass of a ready lane: its client first, then the pass; nothing when
// the client cannot be built.
void run_node_tier2_pass(ruvek::tools::CanonicalMemoryProvider& memory, Tier2Lane lane,
                         std::shared_ptr<ruvek::provider::RuvekCredentialSource> source);

}  // namespace talix::native_lanes
