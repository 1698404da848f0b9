#include "velmarr/state/commands/command_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/record_codec.h"
#include "velmarr/state/persistence.h"
#include "workspace/workspace_root.h"
#include "velmarr/state/commands/attachments.h"
#include "velmarr/state/commands/discovery.h"
#include "velmarr/state/commands/queue.h"
#include "velmarr/state/commands/sessions.h"

namespace talix::velmarr::commands {

namespace {

using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::optional_arg;
using dispatcher::state;
using dispatcher::to_ordered;

template <class T>
Result<json::Ordered> answer(Result<T> result) {
    if (!result) return fail(std::move(result).error());
    return to_ordered(*result);
}

Result<json::Ordered> create(std::string project_path, std::optional<std::string> source_host,
                             std::optional<std::string> local_path, std::optional<std::string> title,
                             VelmarrStateAccess& access) {
    return answer(create_session(access, CreateSessionRequest{std::move(project_path), std::move(source_host),
                                                              std::move(local_path), std::move(title)}));
}

Result<json::Ordered> rename(std::string session_id, std::string title, VelmarrStateAccess& access) {
    return answer(rename_session(access, session_id, title));
}

Result<json::Ordered> archive(std::string session_id, bool archived, VelmarrStateAccess& access) {
    return answer(set_session_archived(access, session_id, archived));
}

Result<void> remove(std::string session_id, VelmarrStateAccess& access) { return delete_session(access, session_id); }

Result<json::Ordered> list(VelmarrStateAccess& access) { return answer(list_sessions(access)); }

Result<json::Ordered> queued(std::string session_id, VelmarrStateAccess& access) {
    return answer(list_queued_turns(access, session_id));
}

Result<json::Ordered> update_queued(std::string session_id, std::string request_id, std::string text,
                                    VelmarrStateAccess& access) {
    return answer(update_queued_turn(access, session_id, request_id, text));
}

Result<void> delete_queued(std::string session_id, std::string request_id, VelmarrStateAccess& access) {
    return delete_queued_turn(access, session_id, request_id);
}

Result<json::Ordered> work_orders(std::string session_id, VelmarrStateAccess& access) {
    return answer(list_work_orders(access, session_id));
}

Result<json::Ordered> background_jobs(std::string session_id, VelmarrStateAccess& access) {
    return answer(list_background_jobs(access, session_id));
}

Result<json::Ordered> events(std::string session_id, std::uint64_t after_seq, VelmarrStateAccess& access) {
    auto listed = events_for_active_account(access, session_id, after_seq);
    if (!listed) return fail(std::move(listed).error());
    json::Ordered out = json::Ordered::array();
    for (auto& event : *listed) out.push_back(json::Ordered(std::move(event)));
    return out;
}

Result<json::Ordered> transcript_page(std::string session_id, std::optional<std::uint64_t> before_seq,
                                      VelmarrStateAccess& access) {
    return answer(transcript_page_for_active_account(access, session_id, before_seq));
}

Result<json::Ordered> discover(std::string source_host) { return answer(discover_projects(source_host)); }

Result<json::Ordered> prepare_attachments(std::vector<std::string> paths) {
    return answer(normalize_attachments(attachments_from_paths(paths)));
}

// `bytes` arrives as a JSON array of byte values; its length is checked
// before anything else.
Result<json::Ordered> stage_chunk(std::string upload_id, std::string name, std::optional<std::string> media_type,
                                  std::uint64_t offset, json::Value bytes, bool done) {
    if (!bytes.is_array()) return fail("Attachment bytes must be a list of byte values.");
    if (bytes.size() > ATTACHMENT_CHUNK_LIMIT) return fail("Attachment chunk is too large.");
    AttachmentChunk chunk{std::move(upload_id), std::move(name), std::move(media_type), offset, {}, done};
    chunk.bytes.reserve(bytes.size());
    for (const auto& b : bytes) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
            return fail("Attachment bytes must be a list of byte values.");
        }
        chunk.bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    const auto root = TRY(workspace::workspace_root());
    auto staged = TRY(stage_attachment_chunk(StatePaths::under_workspace(root).state_dir, chunk));
    if (!staged) return json::Ordered(nullptr);
    return to_ordered(*staged);
}

Result<json::Ordered> preview(std::string path) {
    auto url = TRY(attachment_preview(path));
    if (!url) return json::Ordered(nullptr);
    return json::Ordered(*url);
}

}  // namespace

dispatcher::CommandTable command_table() {
    return {
        // The remote probe waits on ssh.
        command<&create>("velmarr_create_session", on_blocking_pool, arg<std::string>("projectPath"),
                         optional_arg<std::string>("sourceHost"), optional_arg<std::string>("localPath"),
                         optional_arg<std::string>("title"), state<VelmarrStateAccess>("runtime")),
        command<&rename>("velmarr_rename_session", arg<std::string>("sessionId"), arg<std::string>("title"),
                         state<VelmarrStateAccess>("runtime")),
        command<&archive>("velmarr_set_session_archived", arg<std::string>("sessionId"), arg<bool>("archived"),
                          state<VelmarrStateAccess>("runtime")),
        command<&remove>("velmarr_delete_session", arg<std::string>("sessionId"), state<VelmarrStateAccess>("runtime")),
        command<&list>("velmarr_list_sessions", state<VelmarrStateAccess>("runtime")),
        command<&queued>("velmarr_list_queued_turns", arg<std::string>("sessionId"),
                         state<VelmarrStateAccess>("runtime")),
        command<&update_queued>("velmarr_update_queued_turn", arg<std::string>("sessionId"),
                                arg<std::string>("requestId"), arg<std::string>("text"),
                                state<VelmarrStateAccess>("runtime")),
        command<&delete_queued>("velmarr_delete_queued_turn", arg<std::string>("sessionId"),
                                arg<std::string>("requestId"), state<VelmarrStateAccess>("runtime")),
        command<&work_orders>("velmarr_list_work_orders", arg<std::string>("sessionId"),
                              state<VelmarrStateAccess>("runtime")),
        command<&background_jobs>("velmarr_list_background_jobs", arg<std::string>("sessionId"),
                                  state<VelmarrStateAccess>("runtime")),
        command<&events>("velmarr_events", arg<std::string>("sessionId"), arg<std::uint64_t>("afterSeq"),
                         state<VelmarrStateAccess>("runtime")),
        command<&transcript_page>("velmarr_transcript_page", arg<std::string>("sessionId"),
                                  optional_arg<std::uint64_t>("beforeSeq"), state<VelmarrStateAccess>("runtime")),
        command<&prepare_attachments>("velmarr_prepare_attachments", arg<std::vector<std::string>>("paths")),
        command<&stage_chunk>("velmarr_stage_attachment_chunk", arg<std::string>("uploadId"), arg<std::string>("name"),
                              optional_arg<std::string>("mediaType"), arg<std::uint64_t>("offset"),
                              arg<json::Value>("bytes"), arg<bool>("done")),
        command<&preview>("velmarr_attachment_preview", arg<std::string>("path")),
        // The remote search is not bounded in time.
        command<&discover>("velmarr_discover_projects", on_blocking_pool, arg<std::string>("sourceHost")),
    };
}

}  // namespace talix::velmarr::commands
