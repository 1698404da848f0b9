#include "velmarr/state/commands/work_order_commands.h"

#include <string>
#include <vector>

#include "dispatcher/lanes.h"
#include "dispatcher/record_codec.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/attachments.h"
#include "velmarr/work_order_submission.h"

namespace talix::velmarr::commands {

namespace work_order_commands_detail {

Result<json::Ordered> submit_work_order(std::string session_id, std::string instruction,
                                        std::vector<VelmarrAttachment> attachments, std::string mode,
                                        std::string request_id, VelmarrRuntime& runtime) {
    TRY(check_work_order_request(request_id, mode));
    const auto normalised = TRY(normalize_attachments(std::move(attachments)));
    auto result = TRY(submit_work_order_for_active_account(runtime, session_id, mode, instruction, normalised,
                                                           request_id));
    return dispatcher::to_ordered(result);
}

}  // namespace work_order_commands_detail

dispatcher::CommandTable work_order_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    using dispatcher::state;
    return {
        command<&work_order_commands_detail::submit_work_order>(
            "velmarr_submit_work_order", on_lane(dispatcher::lanes::VELMARR), arg<std::string>("sessionId"),
            arg<std::string>("instruction"), arg<std::vector<VelmarrAttachment>>("attachments"),
            arg<std::string>("mode"), arg<std::string>("requestId"), state<VelmarrRuntime>("runtime")),
    };
}

}  // namespace talix::velmarr::commands
