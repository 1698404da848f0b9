#include "velmarr/commands/command_table.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ruvek/integration.h"
#include "velmarr/account_operations.h"
#include "velmarr/backends/commands/commands.h"
#include "velmarr/backends/execution_policy.h"
#include "velmarr/backends/native_messages.h"
#include "velmarr/backends/runtime_hosts.h"
#include "velmarr/backends/vision.h"
#include "velmarr/commands/session_window.h"
#include "velmarr/governor.h"
#include "velmarr/routing.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/commands/attachments.h"
#include "velmarr/state/commands/discovery.h"
#include "velmarr/state/commands/queue.h"
#include "velmarr/state/commands/sessions.h"
#include "velmarr/state/commands/worker_fault.h"
#include "velmarr/state/store.h"
#include "velmarr/work_order_submission.h"

namespace talix::velmarr {

// The selection as the page sends it ({"runtimeId","modelId"} or the two
// texts in that order); read here, where it is a command argument.
static void from_json(const json::Value& value, VelmarrExecutionSelection& out) {
    out = dispatcher::read_or_throw<VelmarrExecutionSelection>(value);
}

}  // namespace talix::velmarr

namespace talix::velmarr::commands {

namespace {

using dispatcher::AppHandle;
using dispatcher::to_ordered;
using execution_policy::VelmarrExecutionPolicy;
using ruvek::integration::RuvekCommandState;
using Access = std::shared_ptr<VelmarrStateAccess>;
using Runtime = std::shared_ptr<VelmarrRuntime>;
using Attachments = std::optional<std::vector<VelmarrAttachment>>;

template <class T>
Result<json::Ordered> answer(Result<T> result) {
    if (!result) return fail(std::move(result).error());
    if constexpr (std::is_void_v<T>)
        return json::Ordered(nullptr);
    else
        return to_ordered(*result);
}

// One worker: the operation with the command's counted state references,
// which go when it returns. A worker that throws answers `prefix` and the
// failure's text.
template <class F>
Result<json::Ordered> on_worker(std::string_view command, std::string_view prefix, F&& operation) {
    try {
        pass_worker_fault(command);
        return operation();
    } catch (const std::exception& error) {
        return fail(std::string(prefix) + error.what());
    } catch (...) {
        return fail(std::string(prefix) + "the worker ended abnormally");
    }
}

// ---------------------------------------------------------------- turns

Result<json::Ordered> submit_turn(Runtime runtime, std::string session_id, std::string text, Attachments attachments,
                                  std::string disposition, std::string request_id) {
    return answer(submit_turn_for_active_account(*runtime, session_id, text,
                                                 attachments.value_or(std::vector<VelmarrAttachment>{}), disposition,
                                                 request_id));
}

Result<json::Ordered> send_turn(Runtime runtime, std::string session_id, std::string text, Attachments attachments) {
    return answer(send_turn_for_active_account(*runtime, session_id, text,
                                               attachments.value_or(std::vector<VelmarrAttachment>{})));
}

// A work order's request and attachments are checked before the runtime sees it.
Result<json::Ordered> submit_work_order(Runtime runtime, std::string session_id, std::string instruction,
                                        std::vector<VelmarrAttachment> attachments, std::string mode,
                                        std::string request_id) {
    TRY(check_work_order_request(request_id, mode));
    const auto normalised = TRY(normalize_attachments(std::move(attachments)));
    return answer(
        submit_work_order_for_active_account(*runtime, session_id, mode, instruction, normalised, request_id));
}

Result<json::Ordered> interrupt(Runtime runtime, std::string session_id) {
    return answer(interrupt_session_for_active_account_with_summary(*runtime, session_id, STOPPED_AT_YOUR_REQUEST));
}

Result<json::Ordered> steer_queued(Runtime runtime, std::string session_id, std::string request_id) {
    return answer(steer_queued_turn_for_active_account(*runtime, session_id, request_id));
}

Result<json::Ordered> update_queued(Access access, std::string session_id, std::string request_id, std::string text) {
    return answer(update_queued_turn(*access, session_id, request_id, text));
}

Result<json::Ordered> delete_queued(Access access, std::string session_id, std::string request_id) {
    return answer(delete_queued_turn(*access, session_id, request_id));
}

Result<json::Ordered> queued_turns(Access access, std::string session_id) {
    // The id as received: a queued turn's session is looked up untrimmed.
    return on_worker("velmarr_list_queued_turns", "Velmarr queued-turn worker failed: ",
                     [&] { return answer(list_queued_turns(*access, session_id)); });
}

Result<json::Ordered> work_orders(Access access, std::string session_id) {
    return on_worker("velmarr_list_work_orders", "Velmarr work-order worker failed: ",
                     [&] { return answer(list_work_orders(*access, unicode::trim_whitespace(session_id))); });
}

void native_turn(std::shared_ptr<RuvekCommandState> ruvek, Access access, Runtime runtime,
                 std::shared_ptr<AppHandle> app, std::string conversation_id,
                 std::vector<VelmarrNativeMessage> messages, std::optional<std::string> runtime_id,
                 std::optional<std::string> model_id, std::optional<vision::VisionInput> image,
                 dispatcher::Completion done) {
    backends::velmarr_native_turn(std::move(conversation_id), std::move(messages), std::move(runtime_id),
                                  std::move(model_id), std::move(image), std::move(ruvek), std::move(access),
                                  std::move(runtime), std::move(app), std::move(done));
}

// ---------------------------------------------------------------- sessions

Result<json::Ordered> create(Access access, std::string project_path, std::optional<std::string> source_host,
                             std::optional<std::string> local_path, std::optional<std::string> title) {
    return answer(create_session(*access, CreateSessionRequest{std::move(project_path), std::move(source_host),
                                                               std::move(local_path), std::move(title)}));
}

Result<json::Ordered> rename(std::shared_ptr<AppHandle> app, Access access, std::string session_id,
                             std::string title) {
    auto renamed = TRY(rename_session(*access, session_id, title));
    // After the store step, with no lock held; the session's window keeps
    // its old title when it cannot take the new one.
    retitle_session_window(*app, renamed.id, renamed.title);
    return to_ordered(renamed);
}

Result<json::Ordered> archive(Access access, std::string session_id, bool archived) {
    return answer(set_session_archived(*access, session_id, archived));
}

Result<json::Ordered> remove(Access access, std::string session_id) {
    return answer(delete_session(*access, session_id));
}

Result<json::Ordered> discover(std::string source_host) { return answer(discover_projects(source_host)); }

Result<json::Ordered> sessions(Access access) {
    return on_worker("velmarr_list_sessions", "Velmarr session-list worker failed: ",
                     [&] { return answer(list_sessions(*access)); });
}

Result<json::Ordered> transcript_page(Access access, std::string session_id, std::optional<std::uint64_t> before_seq) {
    return on_worker("velmarr_transcript_page", "Velmarr transcript worker failed: ", [&] {
        return answer(transcript_page_for_active_account(*access, session_id, before_seq));
    });
}

Result<json::Ordered> events(Access access, std::string session_id, std::uint64_t after_seq) {
    return on_worker("velmarr_events", "Velmarr event-tail worker failed: ", [&]() -> Result<json::Ordered> {
        auto listed = TRY(events_for_active_account(*access, session_id, after_seq));
        json::Ordered out = json::Ordered::array();
        for (auto& event : listed) out.push_back(json::Ordered(std::move(event)));
        return out;
    });
}

Result<json::Ordered> status(Runtime runtime, std::optional<std::string> session_id) {
    return on_worker("velmarr_status", "Velmarr status worker failed: ",
                     [&]() -> Result<json::Ordered> { return velmarr_status_blocking(*runtime, session_id); });
}

Result<json::Ordered> session_window(std::shared_ptr<AppHandle> app, Access access, std::string session_id) {
    return open_session_window(*app, *access, session_id);
}

// ---------------------------------------------------------------- attachments

Result<json::Ordered> stage_chunk(Access access, std::string upload_id, std::string name,
                                  std::optional<std::string> media_type, std::uint64_t offset,
                                  std::vector<std::uint8_t> bytes, bool done) {
    if (bytes.size() > ATTACHMENT_CHUNK_LIMIT) return fail("Attachment chunk is too large.");
    const auto parts = TRY(access->parts());
    AttachmentChunk chunk{std::move(upload_id), std::move(name), std::move(media_type), offset, {}, done};
    chunk.bytes.assign(bytes.begin(), bytes.end());
    auto staged = TRY(stage_attachment_chunk(parts.paths.state_dir, chunk));
    if (!staged) return json::Ordered(nullptr);
    return to_ordered(*staged);
}

Result<json::Ordered> preview(std::string path) {
    auto url = TRY(attachment_preview(path));
    if (!url) return json::Ordered(nullptr);
    return json::Ordered(*url);
}

Result<json::Ordered> prepare_attachments(std::vector<std::string> paths) {
    return answer(normalize_attachments(attachments_from_paths(paths)));
}

Result<json::Ordered> background_jobs(Access access, std::string session_id) {
    return answer(list_background_jobs(*access, session_id));
}

Result<json::Ordered> cancel_job(Runtime runtime, std::string session_id, std::string job_id) {
    return answer(cancel_background_job_for_active_account(*runtime, unicode::trim_whitespace(session_id),
                                                           unicode::trim_whitespace(job_id)));
}

// ---------------------------------------------------------------- models, runtimes, skills

Result<json::Ordered> set_model(Access access, Runtime runtime, std::string model_id,
                                std::optional<std::string> session_id) {
    return answer(backends::velmarr_set_model(session_id, model_id, *access, *runtime));
}

Result<json::Ordered> set_model_policy(Access access, std::string session_id, std::string policy) {
    return backends::velmarr_set_model_policy(session_id, policy, *access);
}

json::Ordered models() { return backends::velmarr_models(); }

json::Ordered usage(Runtime runtime) { return backends::velmarr_usage(*runtime); }

Result<json::Ordered> runtime_hosts(std::optional<std::vector<RuntimeHostRequest>> machines,
                                    std::optional<bool> force) {
    return on_worker("velmarr_runtime_hosts", "Velmarr could not survey runtimes: ",
                     [&] { return backends::velmarr_runtime_hosts(machines, force); });
}

Result<json::Ordered> connect_runtime(Runtime runtime, std::shared_ptr<AppHandle> app, std::string runtime_id) {
    return answer(backends::velmarr_connect_runtime(runtime_id, *app, *runtime));
}

json::Ordered headroom(Runtime runtime) { return system_headroom_json(system_headroom(runtime->governor())); }

Result<json::Ordered> native_skills(Access access, Runtime runtime) {
    return backends::velmarr_native_skills(*access, *runtime);
}

Result<json::Ordered> set_skill_enabled(Access access, Runtime runtime, std::string skill_id, bool enabled) {
    return backends::velmarr_set_native_skill_enabled(skill_id, enabled, *access, *runtime);
}

Result<json::Ordered> update_skill(Access access, Runtime runtime, std::string skill_id, std::string markdown,
                                   std::string base_hash) {
    return backends::velmarr_update_native_skill(skill_id, markdown, base_hash, *access, *runtime);
}

Result<json::Ordered> set_delegate(Runtime runtime, bool enabled) {
    auto status = TRY(set_delegate_enabled_for_active_account(*runtime, enabled));
    return delegate_status_json(status);
}

Result<json::Ordered> native_runtime_options(std::shared_ptr<RuvekCommandState> ruvek, Runtime) {
    return on_worker("velmarr_native_runtime_options", "Velmarr runtime discovery worker failed: ",
                     [&] { return backends::velmarr_native_runtime_options(*ruvek); });
}

Result<json::Ordered> execution_selection(Access access) { return backends::velmarr_execution_selection(*access); }

Result<json::Ordered> set_execution_selection(Access access, std::shared_ptr<RuvekCommandState> ruvek,
                                              VelmarrExecutionSelection selection, std::string account_binding) {
    try {
        pass_worker_fault("set_velmarr_execution_selection");
        return backends::set_velmarr_execution_selection(selection, account_binding, *ruvek, *access);
    } catch (...) {
        // A worker that ended abnormally answers without its failure's text.
        return fail("Velmarr selection could not be saved.");
    }
}

Result<json::Ordered> read_policy() { return backends::read_velmarr_execution_policy(); }

Result<json::Ordered> save_policy(VelmarrExecutionPolicy policy) {
    return backends::save_velmarr_execution_policy(policy);
}

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::completion;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::optional_arg;
    using dispatcher::state;
    namespace lanes = dispatcher::lanes;
    // Both the runtime and the store access stand for the Velmarr runtime:
    // the page knows one state, "runtime".
    const auto runtime = [] { return state<VelmarrRuntime>("runtime"); };
    const auto access = [] { return state<VelmarrStateAccess>("runtime"); };
    const auto ruvek = [] { return state<RuvekCommandState>("ruvek"); };
    return {
        // Turn submission, the queue and interruption. Submissions keep their
        // order on the Velmarr lane; stopping never waits behind one.
        command<&submit_turn>("velmarr_submit_turn", on_lane(lanes::VELMARR), runtime(), arg<std::string>("sessionId"),
                              arg<std::string>("text"), optional_arg<std::vector<VelmarrAttachment>>("attachments"),
                              arg<std::string>("disposition"), arg<std::string>("requestId")),
        command<&send_turn>("velmarr_send_turn", on_lane(lanes::VELMARR), runtime(), arg<std::string>("sessionId"),
                            arg<std::string>("text"), optional_arg<std::vector<VelmarrAttachment>>("attachments")),
        command<&interrupt>("velmarr_interrupt", on_blocking_pool, runtime(), arg<std::string>("sessionId")),
        command<&steer_queued>("velmarr_steer_queued_turn", on_lane(lanes::VELMARR), runtime(),
                               arg<std::string>("sessionId"), arg<std::string>("requestId")),
        command<&update_queued>("velmarr_update_queued_turn", access(), arg<std::string>("sessionId"),
                                arg<std::string>("requestId"), arg<std::string>("text")),
        command<&delete_queued>("velmarr_delete_queued_turn", access(), arg<std::string>("sessionId"),
                                arg<std::string>("requestId")),
        command<&queued_turns>("velmarr_list_queued_turns", access(), arg<std::string>("sessionId")),
        command<&submit_work_order>("velmarr_submit_work_order", on_lane(lanes::VELMARR), runtime(),
                                    arg<std::string>("sessionId"), arg<std::string>("instruction"),
                                    arg<std::vector<VelmarrAttachment>>("attachments"), arg<std::string>("mode"),
                                    arg<std::string>("requestId")),
        command<&work_orders>("velmarr_list_work_orders", access(), arg<std::string>("sessionId")),
        command<&native_turn>("velmarr_native_turn", ruvek(), access(), runtime(), app(),
                              arg<std::string>("conversationId"), arg<std::vector<VelmarrNativeMessage>>("messages"),
                              optional_arg<std::string>("runtimeId"), optional_arg<std::string>("modelId"),
                              optional_arg<vision::VisionInput>("vision"), completion()),

        // Sessions, transcripts and status. Creating a remote session and
        // discovering projects wait on ssh.
        command<&create>("velmarr_create_session", on_blocking_pool, access(), arg<std::string>("projectPath"),
                         optional_arg<std::string>("sourceHost"), optional_arg<std::string>("localPath"),
                         optional_arg<std::string>("title")),
        command<&rename>("velmarr_rename_session", app(), access(), arg<std::string>("sessionId"), arg<std::string>("title")),
        command<&archive>("velmarr_set_session_archived", access(), arg<std::string>("sessionId"),
                          arg<bool>("archived")),
        command<&remove>("velmarr_delete_session", access(), arg<std::string>("sessionId")),
        command<&discover>("velmarr_discover_projects", on_blocking_pool, arg<std::string>("sourceHost")),
        command<&sessions>("velmarr_list_sessions", access()),
        command<&transcript_page>("velmarr_transcript_page", access(), arg<std::string>("sessionId"),
                                  optional_arg<std::uint64_t>("beforeSeq")),
        command<&events>("velmarr_events", access(), arg<std::string>("sessionId"), arg<std::uint64_t>("afterSeq")),
        command<&status>("velmarr_status", runtime(), optional_arg<std::string>("sessionId")),
        command<&session_window>("velmarr_open_session_window", app(), access(), arg<std::string>("sessionId")),

        // Attachments and background jobs.
        // Chunks are written and flushed to disk: never on the thread that
        // delivers invocations.
        command<&stage_chunk>("velmarr_stage_attachment_chunk", on_lane(lanes::VELMARR_ATTACHMENTS), access(),
                              arg<std::string>("uploadId"),
                              arg<std::string>("name"), optional_arg<std::string>("mediaType"),
                              arg<std::uint64_t>("offset"), arg<std::vector<std::uint8_t>>("bytes"),
                              arg<bool>("done")),
        command<&preview>("velmarr_attachment_preview", arg<std::string>("path")),
        command<&prepare_attachments>("velmarr_prepare_attachments", arg<std::vector<std::string>>("paths")),
        command<&background_jobs>("velmarr_list_background_jobs", access(), arg<std::string>("sessionId")),
        command<&cancel_job>("velmarr_cancel_background_job", on_blocking_pool, runtime(),
                             arg<std::string>("sessionId"), arg<std::string>("jobId")),

        // Models, runtimes, skills and execution. Probes, sign-ins and the
        // account database run on the blocking pool.
        command<&set_model>("velmarr_set_model", on_blocking_pool, access(), runtime(), arg<std::string>("modelId"),
                            optional_arg<std::string>("sessionId")),
        command<&set_model_policy>("velmarr_set_model_policy", on_blocking_pool, access(),
                                   arg<std::string>("sessionId"), arg<std::string>("policy")),
        command<&models>("velmarr_models"),
        command<&usage>("velmarr_usage", runtime()),
        command<&runtime_hosts>("velmarr_runtime_hosts", optional_arg<std::vector<RuntimeHostRequest>>("machines"),
                                optional_arg<bool>("force")),
        command<&connect_runtime>("velmarr_connect_runtime", on_blocking_pool, runtime(), app(),
                                  arg<std::string>("runtimeId")),
        command<&headroom>("velmarr_system_headroom", runtime()),
        command<&native_skills>("velmarr_native_skills", on_blocking_pool, access(), runtime()),
        command<&set_skill_enabled>("velmarr_set_native_skill_enabled", on_blocking_pool, access(), runtime(),
                                    arg<std::string>("skillId"), arg<bool>("enabled")),
        command<&update_skill>("velmarr_update_native_skill", on_blocking_pool, access(), runtime(),
                               arg<std::string>("skillId"), arg<std::string>("markdown"), arg<std::string>("baseHash")),
        command<&set_delegate>("velmarr_set_delegate_enabled", on_blocking_pool, runtime(), arg<bool>("enabled")),
        command<&native_runtime_options>("velmarr_native_runtime_options", ruvek(), runtime()),
        command<&execution_selection>("velmarr_execution_selection", on_blocking_pool, access()),
        command<&set_execution_selection>("set_velmarr_execution_selection", access(), ruvek(),
                                          arg<VelmarrExecutionSelection>("selection"),
                                          arg<std::string>("accountBinding")),
        command<&read_policy>("read_velmarr_execution_policy", on_blocking_pool),
        command<&save_policy>("save_velmarr_execution_policy", on_blocking_pool,
                              arg<VelmarrExecutionPolicy>("policy")),
    };
}

}  // namespace talix::velmarr::commands
