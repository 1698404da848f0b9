// Choosing an agent command-line runtime (and model) as the assistant's core
// provider, and the catalog of both runtimes for the signed-in account. A
// choice begins a new revision of the account's intent, discovers the
// runtime, proves the model with one live inference, discovers again, and
// publishes binding, selection and proof in one transaction under the
// account-authority transition lock, only if the account and the intent
// revision are still its own. Discovery and inference run without any lock.
// Every operation blocks: blocking workers or the control socket's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/records.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view NEWER_CHOICE = "A newer provider choice replaced this verification; result discarded";
inline constexpr std::string_view ACCOUNT_CHANGED_DURING_VERIFICATION =
    "Active account changed during runtime verification";
inline constexpr std::string_view CLIENT_DISCONNECTED = "Local control client disconnected; provider choice cancelled";
inline constexpr std::string_view CONTROL_SOCKET_FAILED = "Local control socket failed; provider choice cancelled";
inline constexpr std::string_view VERIFICATION_PROMPT = "Reply with TALIX runtime ready.";
inline constexpr std::chrono::seconds VERIFICATION_LIMIT{45};

// What the interface asks for; both members may be absent or null. An
// object (other keys skipped) or an array of exactly two values.
struct SetCoreRuntimeProviderInput {
    std::optional<std::string> runtime_id;
    std::optional<std::string> model_id;
};
const dispatcher::RecordTable& record_table(const SetCoreRuntimeProviderInput*);
void from_json(const json::Value& value, SetCoreRuntimeProviderInput& out);

// One choice in progress: the authority it began under and its revision.
struct RuntimeSelectionIntent {
    accounts::authority::ActiveAccountAuthority authority;
    std::string revision;
};

// Writes a new revision of the account's choice (under the transition lock).
[[nodiscard]] Result<RuntimeSelectionIntent> begin_core_runtime_selection();
// Nothing while the account and the intent's revision are unchanged.
[[nodiscard]] Result<void> check_core_runtime_selection(const RuntimeSelectionIntent& intent);

// Applies the choice; without an intent it begins one itself. An absent
// runtime id clears the choice. `guard` is the caller's (the control socket
// passes control_client_connected).
[[nodiscard]] Result<void> apply_runtime_selection(const SetCoreRuntimeProviderInput& input,
                                                   std::optional<RuntimeSelectionIntent> intent, const Guard& guard);

// Without waiting: is the control client on `fd` still there? The peeked
// byte stays in the socket.
[[nodiscard]] Result<void> control_client_connected(int fd);

// The first model of the runtime's current catalog, for a control request
// that named none.
[[nodiscard]] Result<std::string> first_runtime_model_for_socket(std::string_view runtime_id,
                                                                 const RuntimeSelectionIntent& intent, int fd);

// The option of a runtime whose discovery failed with `message`; installed
// when the tool answers "--version" within GATE_RUN_LIMIT.
[[nodiscard]] CoreRuntimeProviderOption unavailable(std::string_view runtime_id, std::string message);

// Both runtimes discovered for the signed-in account (Codex first), the
// signed-in ones stored, and the account's binding ("unavailable" in the
// reply when its runtime no longer offers its model).
[[nodiscard]] Result<CoreRuntimeProviderCatalog> core_runtime_provider_catalog();

// The control socket's choice: applied with the client's connection as the
// guard, `fd` closed when the apply step ends, then the catalog.
[[nodiscard]] Result<CoreRuntimeProviderCatalog> set_core_runtime_provider_from_socket(
    const SetCoreRuntimeProviderInput& input, const RuntimeSelectionIntent& intent, int fd);

}  // namespace talix::ruvek::runtime_provider
