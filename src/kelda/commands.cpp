#include "kelda/commands.h"

#include "kelda/status.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::kelda {

Result<std::vector<vault::KeldaConnectionResult>> connect_kelda_runtimes(std::vector<std::string> runtime_ids) {
    return vault::connect_kelda_runtimes_inner(ruvek::local_engine::resource_dir(), runtime_ids, false);
}

Result<std::vector<vault::KeldaConnectionResult>> read_kelda_connection_status() {
    return vault::read_kelda_connection_status_at(ruvek::local_engine::resource_dir(), std::nullopt);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    dispatcher::CommandTable table;
    // Both names run on the blocking pool already.
    table.push_back(
        command<&connect_kelda_runtimes>("connect_kelda_runtimes", arg<std::vector<std::string>>("runtimeIds")));
    table.push_back(command<&read_kelda_connection_status>("read_kelda_connection_status"));
    return table;
}

}  // namespace talix::kelda
