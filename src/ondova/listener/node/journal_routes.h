// The session journal route of the node-agent API: an agent's account of a
// work session becomes one memory record of the owner's and one dated block
// at the end of the project's JOURNAL.md in ~/TALIX OS/Projects. A
// sensitive entry keeps its text only in the sealed record; the file gets
// the held-back placeholder. A memory write the ledger reports as an
// identical replay leaves the file alone. On the connection's thread, under
// the account-authority transition lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/node/journal.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "vault/node_key_auth.h"
#include "workspace/project_registry.h"

namespace talix::storage {
class Connection;
}
namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ondova::listener::node {

inline constexpr std::string_view JOURNAL_PATH = "/v1/journal";
inline constexpr std::string_view JOURNAL_NO_PROJECT =
    "project_not_found: no project matches; call project_list, or project_create to start one";
inline constexpr std::string_view JOURNAL_FILE_UNWRITTEN =
    "workspace_repair_required: the entry is saved in KELDA but the project's JOURNAL.md could not be written; do "
    "not resend it";

struct SessionJournalWrite {
    std::string memory_id;
    workspace::WorkspaceProject project;
    std::string folder;
    std::optional<std::string> sensitive_reason;
    bool newly_accepted = true;
};

// The entry's record written to memory, then (unless the write was an
// identical replay) its block appended to the matched project's journal.
// Project folders made by hand are registered on the way, whatever the
// entry's fate; `registered`, when given, gets how many.
[[nodiscard]] Result<SessionJournalWrite> write_session_journal(
    storage::Connection& db, const std::filesystem::path& home, memory::commands::MemoryCommandState& memory,
    std::string_view owner_account_ref, std::string_view device_id, const vault::AuthenticatedNodeAgentKey& key,
    std::string_view project_text, const memory::node::ScreenedJournalEntry& entry,
    std::size_t* registered = nullptr);

[[nodiscard]] Result<RouteReply> route_journal_request(std::string_view bind_host, const HttpRequest& request);

}  // namespace talix::ondova::listener::node
