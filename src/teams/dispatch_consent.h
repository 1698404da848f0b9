// Per-host dispatch consent and the runtime dispatch authorities. The owner
// acknowledges once per machine what a dispatched tool may do there; the
// acknowledgments live in the account's Teams document. The consent check
// answers from the stored document under the account authority and never
// turns an error into "not acknowledged". The authority list shows, for every
// runtime locally and over SSH and for the persona's own turns, which of the
// tool's protections its command line switches off; it is computed from the
// real command builders, starting and looking up nothing.
//
// The consent check takes the account-authority transition lock for its
// whole run and opens its own connection: call it with no Teams or account
// lock held. Everything else takes no lock. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/command.h"
#include "teams/state.h"
#include "teams/task_request.h"

namespace talix::teams {

// "local" for an absent or blank host, else "ssh:" and the host trimmed of
// Unicode white space and Unicode lower-cased. Never fails.
[[nodiscard]] std::string dispatch_host_key(const std::optional<std::string>& ssh_host);
[[nodiscard]] std::string dispatch_host_key(std::optional<std::string_view> ssh_host);

// Whether the signed-in account acknowledged dispatch to the host (absent:
// this computer). Errors of the workspace, the account authority and the
// stored document are returned unchanged; an account without a stored
// document answers false.
[[nodiscard]] Result<bool> dispatch_acknowledged(const std::optional<std::string>& ssh_host);

// dispatch_acknowledged for this computer.
[[nodiscard]] Result<bool> local_dispatch_acknowledged();

// The consent check as a plain function value, for code that takes the
// check as a parameter (the persona's native turns).
using LocalDispatchConsent = Result<bool> (*)();
inline constexpr LocalDispatchConsent LOCAL_DISPATCH_CONSENT = &local_dispatch_acknowledged;

// The labels of the batch's hosts that lack an acknowledgment, first seen
// first: the trimmed host as written, or "this computer".
[[nodiscard]] std::vector<std::string> unacknowledged_dispatch_hosts(
    const std::vector<HostDispatchAcknowledgment>& acknowledgments,
    const std::vector<TeamTaskExecutionRequest>& batch);

// What a built command line switches off: substring tests on its arguments
// joined by single spaces.
[[nodiscard]] RuntimeDispatchAuthority authority_from_command(std::string_view runtime_kind, bool remote,
                                                              const process::Command& command);

// The eight Teams entries: claude-code, codex, grok-cli, dizido, each locally
// then over SSH.
[[nodiscard]] std::vector<RuntimeDispatchAuthority> dispatch_authorities();
// The four entries of the persona's own turns ("velmarr:<runtime>").
[[nodiscard]] std::vector<RuntimeDispatchAuthority> orchestrator_dispatch_authorities();
// The document with its authority list replaced by the Teams entries
// followed by the persona entries.
[[nodiscard]] TeamsState with_dispatch_authorities(TeamsState state);

}  // namespace talix::teams
