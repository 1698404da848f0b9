// Running one command on another computer over SSH for Velmarr, and the
// checks of a computer address and a remote source folder that every caller
// applies first. Stateless; the runner blocks its thread until ssh has exited
// (at most the ssh runner's 60-second deadline), so call it only where
// blocking is allowed.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "machines/ssh.h"

namespace talix::velmarr {

// Standard output and standard error (UTF-8 repaired, trimmed) and whether
// ssh exited with status 0.
using RemoteCommandOutput = machines::CommandOutput;

// Trims, drops leading "ssh " words, trims again; refuses an empty address,
// one that begins with "-" and one holding white space or a control
// character, each with the sentence shown to the user.
[[nodiscard]] Result<std::string> validate_velmarr_ssh_target(std::string_view address);

// The trimmed folder; refuses an empty one, a control character and more
// than 4096 bytes. Not checked on the remote side.
[[nodiscard]] Result<std::string> validate_remote_path(std::string_view folder);

// Runs `command` on `address` through the user's ssh (batch mode, no password
// prompt, 8-second connection time-out, new host keys accepted, changed ones
// refused). A failing remote command is success=false, not an error. Errors:
// the address check's sentence, and "TALIX OS could not reach <address> over
// SSH: <reason>" when ssh could not be started or did not finish in time.
[[nodiscard]] Result<RemoteCommandOutput> remote_command_output(std::string_view address, std::string_view command);

}  // namespace talix::velmarr
