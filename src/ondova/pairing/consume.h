// The pairing consume: one phone request that, with a proof of possession
// of its key and the single-use setup code, makes the phone a trusted device
// of the signed-in account with a 90-day device session, answered with a
// reply signed by the installation key. Runs on the listener's connection
// thread under the account transition lock; each consume uses its own
// connection and one immediate transaction.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/identity.h"
#include "ondova/listener/server_info.h"
#include "ondova/pairing/consume_request.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

inline constexpr std::chrono::seconds DEVICE_SESSION_LIFETIME{7'776'000};

// What the transaction body works with; it borrows everything.
struct PairingConsumeContext {
    storage::Connection& db;
    storage::Transaction& transaction;  // BEGIN IMMEDIATE, open
    const accounts::authority::ActiveAccountAuthority& authority;
    std::string setup_code_hash;
    std::chrono::system_clock::time_point now;
    std::string now_text;
    const OndovaConsumeRequest& request;
    const identity::OndovaInstallationIdentity& installation;
    std::string session_expires_at;
    std::optional<std::string> peer_callback_url;
    const identity::OndovaSigningKey& signing_key;
    // Set once the setup code matched a bootstrap of the account: only from
    // then on is the request known to come from the phone that scanned it.
    bool* code_matched = nullptr;
};

// Claims the bootstrap, writes the trust, its session, the companion device
// and the summary, signs the reply and commits. On an error the caller rolls
// back.
[[nodiscard]] Result<json::Value> commit_pairing_consume(const PairingConsumeContext& context);

// The consume on a given connection (not inside a transaction).
[[nodiscard]] Result<json::Value> consume_ondova_pairing_for_store(storage::Connection& db,
                                                                   const listener::OndovaPairingServerInfo& server,
                                                                   const QueryParameters& query,
                                                                   const json::Value& body,
                                                                   bool* code_matched = nullptr);

// The HTTP entry: opens its own connection, rewrites the snapshots after a
// success and clears the peer error, or records it when the request's setup
// code matched (a guessed or forged consume from any local program leaves
// the phone link's state alone).
[[nodiscard]] Result<json::Value> consume_ondova_pairing(const listener::OndovaPairingServerInfo& server,
                                                         const QueryParameters& query, const json::Value& body);

}  // namespace talix::ondova::pairing
