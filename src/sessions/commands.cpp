#include "sessions/commands.h"

#include "sessions/owner.h"
#include "sessions/sources.h"

namespace talix::sessions {

namespace {

Result<json::Value> attach_session_source(std::string runtime, std::string root_path) {
    return owner_source_action(std::move(runtime), std::move(root_path), true);
}
Result<json::Value> detach_session_source(std::string runtime, std::string root_path) {
    return owner_source_action(std::move(runtime), std::move(root_path), false);
}
Result<void> seal_runtime_session_command(std::string id, bool sealed) {
    return seal_runtime_session(std::move(id), sealed);
}
Result<std::string> session_default_root_command(std::string runtime) { return session_default_root(runtime); }

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    table.push_back(command<&session_default_root_command>("session_default_root", on_blocking_pool,
                                                           arg<std::string>("runtime")));
    table.push_back(command<&list_owner_runtime_sessions>("list_owner_runtime_sessions", on_blocking_pool,
                                                          optional_arg<std::string>("runtime"),
                                                          optional_arg<std::uint64_t>("limit"),
                                                          optional_arg<std::string>("cursor")));
    table.push_back(command<&seal_runtime_session_command>("seal_runtime_session",
                                                           on_lane(dispatcher::lanes::SESSION_SEALS),
                                                           arg<std::string>("id"), arg<bool>("sealed")));
    table.push_back(command<&attach_session_source>("attach_session_source",
                                                    on_lane(dispatcher::lanes::SESSION_SOURCES),
                                                    arg<std::string>("runtime"), arg<std::string>("rootPath")));
    table.push_back(command<&detach_session_source>("detach_session_source",
                                                    on_lane(dispatcher::lanes::SESSION_SOURCES),
                                                    arg<std::string>("runtime"), arg<std::string>("rootPath")));
    return table;
}

}  // namespace talix::sessions
