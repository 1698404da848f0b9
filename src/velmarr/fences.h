// Exact stops of phone-originated runs: a fence set the phone bridge fills
// before it cancels a request, so that the request can neither be
// submitted again nor keep running, and the terminal result of a request as
// the session's stored events tell it. The fence set lives in memory only.
// Registration and release take the submission gate, then the fence lock;
// the membership test takes the fence lock alone (its callers hold the
// gate). The exact cancel never holds two locks at once. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "velmarr/backends/models.h"

namespace talix::velmarr {

class VelmarrRuntime;

inline constexpr std::string_view FENCE_POISONED = "Velmarr continuity cancellation fence was poisoned.";
inline constexpr std::string_view NOT_FENCED = "Velmarr continuity cancellation was not authoritatively fenced";
inline constexpr std::string_view FENCED_SESSION_MISMATCH =
    "Velmarr continuity cancellation session no longer matches its owner";
inline constexpr std::string_view REVOCATION_STOP = "Stopped after trusted-device revocation";
inline constexpr std::string_view RESTART_MARKER = "Interrupted when TALIX OS restarted";

// One phone-originated run: owner account reference, session, request.
struct ContinuityRunIdentity {
    std::string owner_account_ref;
    std::string session_id;
    std::string request_id;
    friend auto operator<=>(const ContinuityRunIdentity&, const ContinuityRunIdentity&) = default;
};

// How one request ended, for the phone bridge.
struct VelmarrTerminalResult {
    std::string request_id;
    std::string session_id;
    std::string runtime_id;  // "runtime.velmarr.<runtime key>"
    std::string model_id;
    std::string outcome;
    std::string summary;
    std::optional<std::string> final_text;
    friend bool operator==(const VelmarrTerminalResult&, const VelmarrTerminalResult&) = default;
};

[[nodiscard]] Result<void> register_continuity_cancellation_fence(VelmarrRuntime& runtime,
                                                                  const ContinuityRunIdentity& identity);
void release_continuity_cancellation_fence(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity);
[[nodiscard]] Result<bool> continuity_cancellation_is_fenced(VelmarrRuntime& runtime,
                                                             const ContinuityRunIdentity& identity);

// Stops the session's run when it carries the fenced request; true when no
// run of the session carried it (nothing was touched).
[[nodiscard]] Result<bool> cancel_registered_continuity_run_exact(VelmarrRuntime& runtime,
                                                                  const ContinuityRunIdentity& identity);

// The result of the request's most recent user message once its turn has
// ended; none for anything else (never fails).
[[nodiscard]] std::optional<VelmarrTerminalResult> terminal_result_for_request(VelmarrRuntime& runtime,
                                                                               const ContinuityRunIdentity& identity,
                                                                               RuntimeKind kind,
                                                                               std::string_view model_id);

// The same for a phone turn recorded before a restart, from its stored
// seat; a turn the restart cut off gives its "interrupted" result with
// RESTART_MARKER as summary.
[[nodiscard]] Result<std::optional<VelmarrTerminalResult>> recover_continuity_terminal_for_request(
    VelmarrRuntime& runtime, const ContinuityRunIdentity& identity, std::string_view stored_runtime_id,
    std::string_view stored_model_id);

// Hands the terminal results of the requests a run carried (those that
// have one, in the run's order) to the phone bridge when the run ends, on
// every path out of the run's worker. The worker holds no runtime lock then.
class RunTerminalReport {
public:
    RunTerminalReport(VelmarrRuntime& runtime, const std::string& owner_account_ref, const std::string& session_id,
                      const std::vector<std::string>& request_ids, const RuntimeKind& kind,
                      const std::string& model_id)
        : m_runtime(runtime), m_owner(owner_account_ref), m_session(session_id), m_requests(request_ids),
          m_kind(kind), m_model(model_id) {}
    RunTerminalReport(const RunTerminalReport&) = delete;
    RunTerminalReport& operator=(const RunTerminalReport&) = delete;
    ~RunTerminalReport();

private:
    VelmarrRuntime& m_runtime;
    const std::string& m_owner;
    const std::string& m_session;
    const std::vector<std::string>& m_requests;
    const RuntimeKind& m_kind;
    const std::string& m_model;
};

}  // namespace talix::velmarr
