#include "ondova/listener/node/journal_routes.h"

#include <cstdio>

#include "background/companion.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "memory/commands/authority.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"
#include "ondova/listener/node/project_routes.h"
#include "workspace/journal.h"

namespace talix::ondova::listener::node {

namespace {

constexpr std::string_view ENTRY_VALIDATION_FAILED = "invalid_journal_request: journal entry validation failed";

std::string journal_entry_failure(std::string_view error) {
    if (error == memory::node::JOURNAL_ENTRY_ERROR) return "invalid_journal_request: " + std::string(error);
    return std::string(ENTRY_VALIDATION_FAILED);
}

// The first project of four passes: id, folder, the text's slug as folder,
// then name without ASCII case.
const workspace::WorkspaceProject* matching_project(const std::vector<workspace::WorkspaceProject>& projects,
                                                    std::string_view text) {
    for (const auto& p : projects)
        if (p.id == text) return &p;
    for (const auto& p : projects)
        if (p.folder && *p.folder == text) return &p;
    const std::string slug = workspace::project_slug(text);
    for (const auto& p : projects)
        if (p.folder && *p.folder == slug) return &p;
    const std::string lowered = unicode::ascii_lower(text);
    for (const auto& p : projects)
        if (unicode::ascii_lower(p.name) == lowered) return &p;
    return nullptr;
}

}  // namespace

Result<SessionJournalWrite> write_session_journal(storage::Connection& db, const std::filesystem::path& home,
                                                  memory::commands::MemoryCommandState& memory,
                                                  std::string_view owner_account_ref, std::string_view device_id,
                                                  const vault::AuthenticatedNodeAgentKey& key,
                                                  std::string_view project_text,
                                                  const memory::node::ScreenedJournalEntry& entry,
                                                  std::size_t* registered) {
    const std::string_view text = unicode::trim_whitespace(project_text);
    auto listing = workspace::list_projects(db, home, owner_account_ref, device_id);
    if (!listing) return fail(safe_workspace_error(listing.error()));
    if (registered) *registered = listing->registered;
    const workspace::WorkspaceProject* project = matching_project(listing->projects, text);
    if (!project) return fail(std::string(JOURNAL_NO_PROJECT));
    if (!project->folder) return fail(std::string(workspace::PROJECT_NOT_FOUND));
    const std::string folder = *project->folder;
    if (auto path = workspace::journal_path(home, folder); !path) return fail(safe_workspace_error(path.error()));

    const std::string time = now_rfc3339();
    const bool sensitive = entry.held_back_reason.has_value();
    auto record = memory::node::agent_journal_record({.account_ref = owner_account_ref,
                                                      .device_id = device_id,
                                                      .agent = key.agent_id,
                                                      .project_id = project->id,
                                                      .project_name = project->name,
                                                      .project_folder = folder,
                                                      .entry = entry.entry,
                                                      .occurred_at = time,
                                                      .sensitive = sensitive});
    if (!record) return fail(journal_entry_failure(record.error()));
    const std::string memory_id = record->memory_id;
    const bool sealed = record->field_classification == memory::types::MemoryFieldClassification::sensitive;
    auto outcome = sealed ? TRY(memory::commands::write_sensitive_record_under_authority(memory, owner_account_ref,
                                                                                         std::move(*record)))
                          : TRY(memory::commands::import_continuity_record_under_authority(memory, owner_account_ref,
                                                                                           std::move(*record)));
    SessionJournalWrite out{memory_id, *project, folder, entry.held_back_reason, !outcome.idempotent};
    if (outcome.idempotent) return out;

    // The record is in memory from here on: a file failure must not read
    // as a refusal the agent would answer by sending the entry again.
    auto appended = workspace::append_journal_entry(home, folder, memory_id, time, key.label, key.agent_id,
                                                    entry.stored_text);
    if (!appended) {
        std::fprintf(stderr, "TALIX session journal %s: JOURNAL.md was not written: %s\n", memory_id.c_str(),
                     appended.error().c_str());
        return fail(std::string(JOURNAL_FILE_UNWRITTEN));
    }
    return out;
}

Result<RouteReply> route_journal_request(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    const std::filesystem::path home = TRY(workspace_home());
    std::size_t registered = 0;
    auto reply = run_node_route_frame(
        request.headers, {scope::BRAIN_PROPOSE, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            // The body is read once the key is known: a caller without one
            // learns nothing of the entry's shape.
            const JournalRequest body = TRY(read_journal_body(request.body));
            auto screened = memory::node::screen_journal_entry(body.entry, body.sensitive);
            if (!screened) return fail(journal_entry_failure(screened.error()));
            const std::string project = TRY(validate_journal_project(body.project));
            identity::OsOndovaSigningKeyStore signing_keys;
            const auto installation =
                TRY(identity::ensure_ondova_installation_identity_with_store(frame.db, signing_keys));
            const auto written =
                TRY(write_session_journal(frame.db, home, *frame.memory, frame.authority.owner_account_ref,
                                          installation.device_id, frame.key, project, *screened, &registered));
            const bool sensitive = written.sensitive_reason.has_value();
            NodeOperationOutcome out{200, json::Value::object(), "session.journal", "accepted",
                                     !written.newly_accepted ? "session_journal_already_accepted"
                                     : sensitive             ? "session_journal_held_sensitive_agent_written"
                                                             : "session_journal_accepted_agent_written"};
            out.reply["accepted"] = true;
            out.reply["reviewQueued"] = false;
            out.reply["agentWritten"] = true;
            out.reply["sensitive"] = sensitive;
            out.reply["sensitiveReason"] =
                written.sensitive_reason ? json::Value(*written.sensitive_reason) : json::Value(nullptr);
            out.reply["agentId"] = frame.key.agent_id;
            out.reply["memoryId"] = written.memory_id;
            out.reply["project"] = workspace_project_json(written.project);
            out.reply["journalFile"] = "Projects/" + written.folder + "/JOURNAL.md";
            return out;
        });
    // A folder an agent copied from the template by hand is registered by
    // the listing above, which commits on its own: the window is told even
    // when the entry itself was refused.
    if (registered > 0) background::notify_workspace_changed_debounced("projects-discovered");
    return reply;
}

}  // namespace talix::ondova::listener::node
