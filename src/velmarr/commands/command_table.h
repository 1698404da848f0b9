// The Velmarr commands of the interface, one table: sessions, turns and the
// queue, transcripts and event tails, attachments, status, usage, hosts,
// models, native skills, the execution selection and policy, native chat
// turns and session windows. Each row takes its managed state first, then
// its arguments in order; the first that is missing or malformed answers the
// bridge's sentence and nothing is called. Operation errors go out
// unchanged. The reads the interface polls and the surveys answer from a
// worker; a worker that ends abnormally answers its command's fixed
// sentence.
#pragma once

#include "dispatcher/command.h"

namespace talix::velmarr::commands {

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::velmarr::commands
