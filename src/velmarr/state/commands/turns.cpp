#include "velmarr/state/commands/turns.h"

#include <optional>
#include <string>
#include <vector>

#include "dispatcher/lanes.h"
#include "dispatcher/record_codec.h"
#include "velmarr/account_operations.h"
#include "velmarr/runtime.h"

namespace talix::velmarr::commands {

namespace {

using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::on_lane;
using dispatcher::optional_arg;
using dispatcher::state;
using dispatcher::to_ordered;

std::string trimmed(const std::string& text) {
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    const auto begin = text.find_first_not_of(SPACE);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(SPACE) - begin + 1);
}

Result<void> send(std::string session_id, std::string text, std::optional<std::vector<VelmarrAttachment>> attachments,
                  VelmarrRuntime& runtime) {
    return send_turn_for_active_account(runtime, session_id, text, attachments.value_or(std::vector<VelmarrAttachment>{}));
}

Result<json::Ordered> submit(std::string session_id, std::string text,
                             std::optional<std::vector<VelmarrAttachment>> attachments, std::string disposition,
                             std::string request_id, VelmarrRuntime& runtime) {
    auto result = TRY(submit_turn_for_active_account(runtime, session_id, text,
                                                     attachments.value_or(std::vector<VelmarrAttachment>{}),
                                                     disposition, request_id));
    return to_ordered(result);
}

Result<json::Ordered> steer(std::string session_id, std::string request_id, VelmarrRuntime& runtime) {
    auto result = TRY(steer_queued_turn_for_active_account(runtime, session_id, request_id));
    return to_ordered(result);
}

Result<void> cancel_job(std::string session_id, std::string job_id, VelmarrRuntime& runtime) {
    return cancel_background_job_for_active_account(runtime, trimmed(session_id), trimmed(job_id));
}

Result<void> interrupt(std::string session_id, VelmarrRuntime& runtime) {
    return interrupt_session_for_active_account_with_summary(runtime, session_id, STOPPED_AT_YOUR_REQUEST);
}

json::Ordered status(std::optional<std::string> session_id, VelmarrRuntime& runtime) {
    return velmarr_status_blocking(runtime, session_id);
}

Result<json::Ordered> set_delegate(bool enabled, VelmarrRuntime& runtime) {
    auto result = TRY(set_delegate_enabled_for_active_account(runtime, enabled));
    return delegate_status_json(result);
}

}  // namespace

dispatcher::CommandTable turn_command_table() {
    return {
        command<&send>("velmarr_send_turn", on_lane(dispatcher::lanes::VELMARR), arg<std::string>("sessionId"),
                       arg<std::string>("text"), optional_arg<std::vector<VelmarrAttachment>>("attachments"),
                       state<VelmarrRuntime>("runtime")),
        command<&submit>("velmarr_submit_turn", on_lane(dispatcher::lanes::VELMARR), arg<std::string>("sessionId"),
                         arg<std::string>("text"), optional_arg<std::vector<VelmarrAttachment>>("attachments"),
                         arg<std::string>("disposition"), arg<std::string>("requestId"),
                         state<VelmarrRuntime>("runtime")),
        command<&steer>("velmarr_steer_queued_turn", on_lane(dispatcher::lanes::VELMARR),
                        arg<std::string>("sessionId"), arg<std::string>("requestId"), state<VelmarrRuntime>("runtime")),
        command<&cancel_job>("velmarr_cancel_background_job", on_blocking_pool, arg<std::string>("sessionId"),
                             arg<std::string>("jobId"), state<VelmarrRuntime>("runtime")),
        command<&interrupt>("velmarr_interrupt", on_blocking_pool, arg<std::string>("sessionId"),
                            state<VelmarrRuntime>("runtime")),
        command<&status>("velmarr_status", optional_arg<std::string>("sessionId"), state<VelmarrRuntime>("runtime")),
        command<&set_delegate>("velmarr_set_delegate_enabled", on_blocking_pool, arg<bool>("enabled"),
                               state<VelmarrRuntime>("runtime")),
    };
}

}  // namespace talix::velmarr::commands
