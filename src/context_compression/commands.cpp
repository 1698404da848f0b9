#include "context_compression/commands.h"

namespace talix::context_compression {

std::string context_compression_setup_command() { return SETUP_SCRIPT; }

Result<ContextCompressionStatus> context_compression_status() { return current_proxy_status(); }

dispatcher::CommandTable command_table() {
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&context_compression_setup_command>("context_compression_setup_command"));
    table.push_back(command<&context_compression_status>("context_compression_status", on_blocking_pool));
    return table;
}

}  // namespace talix::context_compression
