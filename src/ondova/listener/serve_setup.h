// The Tailscale Serve setup: points this node's Tailscale Serve HTTPS site at
// the loopback continuity listener when nothing is served yet, reuses a
// route that already points there, refuses any other configuration, then
// proves and republishes the listener record. Every situation of Tailscale's
// own ends in a result with an outcome code; only failures of the desktop
// (account, locks, listener) are error sentences.
//
// Lock order: ondova_tailscale_setup_lock() first, then the account-authority
// transition lock (accounts/account_authority.h), held only while the
// authority is captured or re-checked, never across a Tailscale run or an
// HTTPS proof. Blocking for up to several times 8 s: call it on a lane.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view SETUP_LOCK_POISONED =
    "transport_setup_unavailable: Tailscale Serve setup lock is poisoned";

struct OndovaTransportSetupResult {
    std::string outcome;
    bool changed = false;
    bool ready = false;
    std::string message;
    std::vector<std::string> diagnostics;
    OndovaPairingServerPublic server;
};
// Members in the order outcome, changed, ready, message, diagnostics, server.
void to_json(json::Ordered& out, const OndovaTransportSetupResult& result);

[[nodiscard]] OndovaTransportSetupResult ondova_transport_setup_result(const OndovaPairingServerInfo& record,
                                                                       std::string outcome, bool changed,
                                                                       std::string message,
                                                                       std::vector<std::string> diagnostics);

PoisonableMutex& ondova_tailscale_setup_lock();

// The command `configure_ondova_tailscale_serve`.
[[nodiscard]] Result<OndovaTransportSetupResult> configure_ondova_tailscale_serve();

}  // namespace talix::ondova::listener
