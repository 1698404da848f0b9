// The interface's context-compression commands: the set-up script's path and
// the proxy's status. The status probes the network, so it runs on the
// dispatcher's blocking pool.
#pragma once

#include <string>

#include "context_compression/proxy.h"
#include "dispatcher/command.h"

namespace talix::context_compression {

inline constexpr const char* SETUP_SCRIPT = "scripts/context-compression/setup-context-compression.sh";

// SETUP_SCRIPT, relative to the source tree's top.
[[nodiscard]] std::string context_compression_setup_command();

// The status of the proxy the environment names.
[[nodiscard]] Result<ContextCompressionStatus> context_compression_status();

// context_compression_setup_command and context_compression_status.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::context_compression
