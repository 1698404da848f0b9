#include "velmarr/backends/commands/native_turn.h"

#include <unistd.h>

#include <exception>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "process/command.h"
#include "ruvek/integration.h"
#include "ruvek/provider/client.h"
#include "ruvek/store/store.h"
#include "velmarr/backends/commands/native_provider.h"
#include "velmarr/backends/commands/native_runtime.h"
#include "velmarr/backends/commands/native_selection.h"
#include "velmarr/backends/governed_launch.h"
#include "velmarr/backends/output.h"
#include "velmarr/launch_records.h"
#include "velmarr/owned_process.h"
#include "velmarr/probes.h"
#include "velmarr/restart.h"
#include "velmarr/runtime.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/write_all.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view NEEDS_MESSAGE = "Velmarr needs a message to answer.";
constexpr std::string_view EMPTY_PROVIDER_REPLY = "The configured provider returned an empty reply.";
constexpr std::size_t STDERR_LIMIT = 800;
// What a native turn keeps of a child's standard error.
constexpr std::size_t STDERR_CAP = 4u * 1024u * 1024u;

std::string read_error_output(UniqueFd fd) {
    std::string out;
    if (fd.get() < 0) return out;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (out.size() < STDERR_CAP)
            out.append(buffer, std::min(static_cast<std::size_t>(got), STDERR_CAP - out.size()));
    }
    return out;
}

// Removes the run from the runtime's table once the turn is over.
struct RunRegistration {
    VelmarrRuntime& runtime;
    std::string key;
    std::shared_ptr<std::atomic<bool>> cancel;
    ~RunRegistration() { runtime.remove_run_control(key, cancel); }
};

bool blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

// The provider route's request: the account's ready provider, its client
// and the canonical prompt with the identity message ahead of it.
struct ProviderCall {
    std::optional<ruvek::provider::TalixProviderClient> client;
    ruvek::types::ProviderChatRequest request;
};

Result<ProviderCall> prepare_provider_call(const NativeTurnContext& context, ruvek::integration::RuvekCommandState& ruvek,
                                           std::string_view conversation_id, const std::optional<std::string>& model_id,
                                           const std::vector<VelmarrNativeMessage>& messages,
                                           std::optional<std::string>& method) {
    struct Ready {
        ruvek::types::RuvekProviderState state;
        std::string model;
    };
    const Ready ready = TRY(ruvek.with_active_store(
        [&](ruvek::store::RuvekStore& store, const accounts::authority::ActiveAccountAuthority& fence) -> Result<Ready> {
            TRY(context.authority_is(fence));
            auto state = TRY(ruvek.provider_state(store));
            if (!native_provider_ready(state)) return fail(std::string(NATIVE_PROVIDER_NEEDED));
            method = state.method;
            const auto models = TRY(store.provider_models());
            std::string model = TRY(native_provider_selected_model(state, models, model_id));
            TRY(context.authority_is(fence));
            return Ready{std::move(state), std::move(model)};
        }));
    ProviderCall call;
    call.client.emplace(TRY(ruvek::provider::TalixProviderClient::from_state_with_credentials(
        ready.state, ruvek.credentials(), ruvek.provider_endpoints_for(ready.state.provider, ready.state.method))));
    const NativeInstruction instruction = TRY(native_instruction(messages));
    const std::string prompt = TRY(context.prompt(context.owner_account_ref, conversation_id, "provider", instruction));
    call.request.model = ready.model;
    call.request.messages.push_back(native_provider_identity_message("a connected native provider", ready.model));
    call.request.messages.push_back(ruvek::types::ProviderMessage{"user", prompt, {}, std::nullopt});
    return call;
}

// The provider route: the account's provider answers the canonical prompt.
Result<void> run_provider_turn(const NativeTurnContext& context, ruvek::integration::RuvekCommandState& ruvek,
                               std::string_view conversation_id, const std::optional<std::string>& model_id,
                               const std::vector<VelmarrNativeMessage>& messages,
                               const std::function<void(std::string_view)>& delta,
                               std::optional<std::string>& method) {
    ProviderCall call = TRY(prepare_provider_call(context, ruvek, conversation_id, model_id, messages, method));
    TRY(context.authority_current());
    const auto streamed = TRY(call.client->complete_stream(call.request, [&](std::string_view piece) {
        // After an account change the pieces are dropped without a word.
        if (context.authority_current()) delta(piece);
    }));
    TRY(context.authority_current());
    const std::string text = streamed.response.content.value_or("");
    if (blank(text)) return fail(std::string(EMPTY_PROVIDER_REPLY));
    if (!streamed.streamed) delta(text);
    return {};
}

}  // namespace

json::Ordered native_conversation_event(std::string_view conversation_id, std::string_view type,
                                        const std::optional<std::string>& delta,
                                        const std::optional<std::string>& message) {
    json::Ordered event = json::Ordered::object();
    event["conversationId"] = conversation_id;
    event["type"] = type;
    if (delta) event["delta"] = *delta;
    if (message) event["message"] = *message;
    return event;
}

Result<void> run_native_runtime_turn(const NativeTurnContext& context, std::string_view conversation_id,
                                     std::string_view runtime_id, const std::optional<std::string>& model_id,
                                     const std::vector<VelmarrNativeMessage>& messages,
                                     const std::function<void(std::string_view)>& delta) {
    VelmarrRuntime& runtime = *context.runtime;
    const RuntimeDiscoveryKind kind = TRY(native_runtime_kind(runtime_id));
    RuntimeProbe probe;
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: probe = runtime_probe(runtime, RuntimeKind::ClaudeCode); break;
        case RuntimeDiscoveryKind::Codex: probe = runtime_probe(runtime, RuntimeKind::Codex); break;
        default: probe = probe_detectable_runtime(kind); break;
    }
    if (auto unavailable = native_runtime_availability_error(kind, probe, true)) return fail(std::move(*unavailable));
    const NativeInstruction instruction = TRY(native_instruction(messages));
    const std::string prompt = TRY(context.prompt(context.owner_account_ref, conversation_id, runtime_id, instruction));

    const std::uint64_t generation = TRY(runtime.owner_generation(context.owner_account_ref));
    // Registered like a session's run, so that retirement and shutdown stop
    // the tool; the key never names a session.
    const std::string key = "native-turn:" + new_uuid();
    const ActiveRun run = TRY(runtime.register_run(key, context.owner_account_ref, {}));
    const RunRegistration registration{runtime, key, run.cancel};

    auto governed = execution_policy::governed_launch(context.workspace_root, context.owner_account_ref, runtime_id);
    if (!governed) return fail(std::string(NATIVE_RUNTIME_USER_ERROR) + governed.error());
    NativeRuntimeCommand built = TRY(build_native_runtime_command(kind, model_id, prompt, context.workspace_root,
                                                                  conversation_id, probe, governed->launch_mode));
    auto isolated = governed->isolate(std::move(built.command), context.workspace_root);
    if (!isolated) return fail(std::string(NATIVE_RUNTIME_USER_ERROR) + isolated.error());

    const std::string owner = context.owner_account_ref;
    auto outcome = launch_owned_process(
        runtime.governor(), std::move(*isolated), *run.cancel,
        [&runtime, owner, generation] { return runtime.generation_is_current(owner, generation); }, *run.launch);
    if (std::holds_alternative<LaunchNotStarted>(outcome)) return fail("Velmarr runtime launch was cancelled.");
    if (auto* failed = std::get_if<LaunchFailed>(&outcome)) return fail(failed->message);
    if (auto* unknown = std::get_if<LaunchExitStateUnknown>(&outcome)) return fail(unknown->message);
    auto launched = std::move(std::get<LaunchedProcess>(outcome));
    // Kept while the tool runs, so that a start after a crash stops it and
    // what it started.
    LaunchRecord recorded;
    if (auto noted = LaunchRecord::write(runtime.paths().runtime_dir, "native-turn", key, launched.process->pid()))
        recorded = std::move(*noted);
    else
        report("V.E.L.M.A.R.R. ", noted.error());
    // Whatever ends the run below, the child's group goes with it.
    struct StopOnReturn {
        std::shared_ptr<OwnedProcessTermination> process;
        bool settled = false;
        ~StopOnReturn() {
            if (!settled) (void)process->terminate_and_confirm(STOP_CONFIRMATION);
        }
    } stop{launched.process};

    // The error reader starts before the prompt is written, so a child that
    // fills its error pipe first cannot stall the write.
    auto errors = std::async(std::launch::async, read_error_output, std::move(launched.stderr_fd));
    // Stops the child before the reader is waited for: its end of the error
    // pipe closes only with it.
    const auto stop_and_fail = [&](std::string sentence) -> Result<void> {
        (void)launched.process->terminate_and_confirm(STOP_CONFIRMATION);
        stop.settled = true;
        return fail(std::move(sentence));
    };
    if (built.prompt_on_stdin) {
        if (launched.stdin_fd.get() < 0) return stop_and_fail("Selected runtime did not expose stdin.");
        UniqueFd in = std::move(launched.stdin_fd);
        if (const int error = state_io::write_all(in.get(), prompt); error != 0)
            return stop_and_fail("Velmarr could not send the runtime instruction: " + process::os_error_text(error));
    } else {
        launched.stdin_fd.reset();
    }

    const NativeRuntimeOutput output =
        read_native_runtime_output(kind, std::move(launched.stdout_fd), conversation_id, context.workspace_root, delta);
    auto status = launched.process->wait_for_exit();
    if (!status) (void)launched.process->terminate_and_confirm(STOP_CONFIRMATION);
    stop.settled = true;
    std::string error_text;
    try {
        error_text = errors.get();
    } catch (const std::exception&) {
    }
    if (output.read_failed) return fail(output.read_error);
    if (!status) return fail(status.error());
    if (!status->success() || !output.parser_error.empty()) {
        return fail(std::string(NATIVE_RUNTIME_USER_ERROR) +
                    native_turn_failure_message(runtime_id, status->describe(), output.parser_error,
                                                sanitize_output(error_text, STDERR_LIMIT)));
    }
    if (kind != RuntimeDiscoveryKind::Dizido && blank(output.answer))
        return fail("Selected runtime returned an empty response.");
    return {};
}

Result<void> run_native_turn(const NativeTurnContext& context, ruvek::integration::RuvekCommandState& ruvek,
                             std::string_view conversation_id, std::string_view route_id,
                             const std::optional<std::string>& model_id, std::vector<VelmarrNativeMessage> messages,
                             const std::optional<vision::VisionInput>& image) {
    TRY(context.authority_current());
    const auto emit = [&](std::string_view type, std::optional<std::string> delta, std::optional<std::string> message) {
        context.emit(native_conversation_event(conversation_id, type, delta, message));
    };
    // Each piece is shown only while the captured account is still the
    // signed-in one.
    const auto delta = [&](std::string_view piece) {
        if (context.authority_current()) emit("delta", std::string(piece), std::nullopt);
    };
    emit("started", std::nullopt, std::nullopt);

    std::optional<std::string> method;
    Result<void> outcome;
    // The staged image lives until the run is over.
    std::optional<vision::VisionFile> staged;
    if (route_id == "provider") {
        outcome = run_provider_turn(context, ruvek, conversation_id, model_id, messages, delta, method);
    } else {
        outcome = [&]() -> Result<void> {
            TRY(context.consent());
            if (image) {
                staged.emplace(TRY(vision::prepare(std::filesystem::temp_directory_path(), route_id, *image)));
                for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
                    if (it->role != "user") continue;
                    it->content += staged->context(image->source);
                    break;
                }
            }
            TRY(context.authority_current());
            return run_native_runtime_turn(context, conversation_id, route_id, model_id, messages, delta);
        }();
    }
    if (outcome) {
        emit("finished", std::nullopt, std::nullopt);
        return {};
    }
    std::string sentence;
    if (outcome.error() == NEEDS_MESSAGE || outcome.error() == EXPLICIT_MODEL_NEEDED)
        sentence = outcome.error();
    else if (route_id == "provider")
        sentence = native_turn_error_message(outcome.error(), method);
    else
        sentence = native_runtime_error_message(route_id, outcome.error());
    emit("error", std::nullopt, sentence);
    return {};
}

Result<std::string> run_provider_message(const NativeTurnContext& context,
                                         ruvek::integration::RuvekCommandState& ruvek, std::string_view conversation_id,
                                         const std::optional<std::string>& model_id,
                                         const std::vector<VelmarrNativeMessage>& messages) {
    std::optional<std::string> method;
    auto answer = [&]() -> Result<std::string> {
        TRY(context.authority_current());
        ProviderCall call = TRY(prepare_provider_call(context, ruvek, conversation_id, model_id, messages, method));
        TRY(context.authority_current());
        const auto response = TRY(call.client->complete(call.request));
        TRY(context.authority_current());
        std::string text = response.content.value_or("");
        if (blank(text)) return fail(std::string(EMPTY_PROVIDER_REPLY));
        return text;
    }();
    if (answer) return answer;
    // The raw failure may quote the provider's reply; only the route's own
    // sentence leaves this function.
    return fail(native_turn_error_message(answer.error(), method));
}

}  // namespace talix::velmarr
