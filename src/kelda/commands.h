// The interface commands of the Kelda runtime connection: connecting the
// chosen runtimes and reading the connection status, both on the blocking
// pool (the connect lock and the deadlines order them).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "kelda/connect.h"

namespace talix::kelda {

[[nodiscard]] Result<std::vector<vault::KeldaConnectionResult>> connect_kelda_runtimes(
    std::vector<std::string> runtime_ids);
[[nodiscard]] Result<std::vector<vault::KeldaConnectionResult>> read_kelda_connection_status();

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::kelda
