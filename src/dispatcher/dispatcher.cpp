#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dispatcher/argument_text.h"
#include "dispatcher/call_order.h"
#include "dispatcher/completion.h"

namespace talix::dispatcher {
namespace {

bool is_camel_case_key(std::string_view key) {
    if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool is_lane_name(std::string_view lane) {
    if (lane.empty() || lane.size() > MAX_LANE_NAME_LENGTH) return false;
    for (const char c : lane)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Result<void> check_spec(const CommandSpec& spec) {
    if (!spec.handler) return fail(fmt::format("command `{}` has no handler", spec.name));
    // A table may move any command to a lane, and a main-thread one to the
    // blocking pool; no other kind may differ from the one its name runs with.
    const ExecutionKind named = execution_kind_of(spec.name);
    const bool moved = spec.execution == ExecutionKind::lane ||
                       (spec.execution == ExecutionKind::blocking_pool && named == ExecutionKind::main_thread);
    if (spec.execution != named && !moved)
        return fail(fmt::format("command `{}` declares an execution kind other than its name's", spec.name));
    if ((spec.execution == ExecutionKind::lane) == spec.lane.empty())
        return fail(fmt::format("command `{}` names a lane only if it runs in one", spec.name));
    if (spec.execution == ExecutionKind::lane && !is_lane_name(spec.lane))
        return fail(fmt::format("command `{}` names a lane other than in lower-case letters, digits and dashes",
                                spec.name));
    const bool takes_completion = std::ranges::any_of(
        spec.parameters, [](const ParamSpec& parameter) { return parameter.kind == ParamKind::completion; });
    if (takes_completion != spec.deferred)
        return fail(fmt::format("command `{}` is deferred only if it takes its completion", spec.name));
    for (const ParamSpec& parameter : spec.parameters) {
        if (parameter.kind == ParamKind::completion) continue;
        if (parameter.kind == ParamKind::app_handle) {
            if (parameter.key != APP_PARAMETER_NAME)
                return fail(fmt::format("command `{}` names its application handle other than `app`", spec.name));
            continue;
        }
        if (!is_camel_case_key(parameter.key))
            return fail(fmt::format("command `{}` has a parameter key that is not camelCase", spec.name));
        if ((parameter.kind == ParamKind::managed_state) != (parameter.state_type != nullptr))
            return fail(fmt::format("command `{}` has a parameter whose state type does not match its kind", spec.name));
    }
    return {};
}

// Reads the arguments of a call that came as text, on the thread that runs
// the command, with byte arrays where the command's parameters hold bytes.
Result<void> read_argument_text(const CommandSpec& spec, Invocation& invocation) {
    const auto* text = std::get_if<ArgumentText>(&invocation.arguments);
    if (text == nullptr) return {};
    std::vector<BytePlace> places;
    for (const ParamSpec& parameter : spec.parameters) {
        if (parameter.bytes) places.push_back({parameter.key, {}});
        for (const std::string_view member : parameter.byte_members) places.push_back({parameter.key, member});
    }
    json::Value arguments = TRY(read_arguments_text(text->text, places));
    invocation.arguments = std::move(arguments);
    return {};
}

// Runs one command for a call, turning any exception into an error answer so
// that a faulty command can never take the process down.
Result<json::Ordered> run_command(const CommandSpec& spec, Invocation& invocation, const StateRegistry& states) {
    try {
        TRY(read_argument_text(spec, invocation));
        const CallContext call{invocation.command, invocation.arguments, invocation.app, states};
        return spec.handler(call);
    } catch (...) {
        // The exception's message may carry argument or secret text; the
        // answer names only the command.
        return fail(internal_failure_sentence(invocation.command));
    }
}

// Runs a deferred command: its Reply goes into a Completion the command
// takes. A call refused before the command took it (bad arguments, a state
// not managed) or a command that throws is answered through it here; a
// command that threw after taking it was answered when its parameter went.
void run_deferred(const CommandSpec& spec, Invocation& invocation, const StateRegistry& states,
                  std::weak_ptr<Executor> executor) {
    Completion completion(invocation.command, std::move(invocation.reply), std::move(executor));
    Result<json::Ordered> answer = json::Ordered(nullptr);
    try {
        if (auto read = read_argument_text(spec, invocation); !read) {
            answer = fail(std::move(read).error());
        } else {
            const CallContext call{invocation.command, invocation.arguments, invocation.app, states, &completion};
            answer = spec.handler(call);
        }
    } catch (...) {
        answer = fail(internal_failure_sentence(invocation.command));
    }
    if (!answer) (void)completion.finish(std::move(answer));
}

}  // namespace

Result<Dispatcher> Dispatcher::create(std::vector<CommandTable> tables, std::shared_ptr<const StateRegistry> states,
                                      std::shared_ptr<Executor> executor) {
    if (!states) return fail("the command dispatcher needs a state registry");
    if (!executor) return fail("the command dispatcher needs an executor");
    auto table = std::make_shared<Table>();
    for (CommandTable& commands : tables) {
        for (CommandSpec& spec : commands) {
            const auto index = command_index(spec.name);
            if (!index) return fail(fmt::format("`{}` is not one of the command names", spec.name));
            if (table->by_index[*index]) return fail(fmt::format("command `{}` is declared twice", spec.name));
            TRY(check_spec(spec));
            table->by_index[*index].emplace(std::move(spec));
        }
    }
    return Dispatcher(std::move(table), std::move(states), std::move(executor));
}

Dispatcher::Dispatcher(std::shared_ptr<const Table> table, std::shared_ptr<const StateRegistry> states,
                       std::shared_ptr<Executor> executor)
    : m_table(std::move(table)), m_states(std::move(states)), m_executor(std::move(executor)) {}

const CommandSpec* Dispatcher::find(std::string_view name) const {
    const auto index = command_index(name);
    if (!index || !m_table->by_index[*index]) return nullptr;
    return &*m_table->by_index[*index];
}

bool Dispatcher::dispatch_command(Invocation& invocation) const {
    const auto index = command_index(invocation.command);
    if (!index) return false;
    const std::optional<CommandSpec>& spec = m_table->by_index[*index];
    if (!spec) return false;
    const std::uint64_t asked = detail::next_asked_order();

    if (spec->execution == ExecutionKind::main_thread) {
        const detail::AskedOrderScope order(asked);
        Invocation call = std::move(invocation);
        if (spec->deferred)
            run_deferred(*spec, call, *m_states, m_executor);
        else
            deliver(call.reply, run_command(*spec, call, *m_states));
        return true;
    }

    // The task keeps the table and the states alive; the executor outlives
    // every task it accepted (see Executor), so a plain pointer is enough and
    // no task can end up destroying its own executor. A deferred answer may
    // come after the executor is gone, so its Completion holds it weakly.
    Executor* executor = m_executor.get();
    Task task = [table = m_table, states = m_states, executor, weak = std::weak_ptr<Executor>(m_executor),
                 index = *index, asked, call = std::move(invocation)]() mutable {
        const detail::AskedOrderScope order(asked);
        const CommandSpec& command = *table->by_index[index];
        if (command.deferred) {
            run_deferred(command, call, *states, std::move(weak));
            return;
        }
        Result<json::Ordered> answer = run_command(command, call, *states);
        write_bytes_answer(answer);
        executor->post_to_main([reply = std::move(call.reply), answer = std::move(answer)]() mutable {
            deliver(reply, std::move(answer));
        });
    };
    switch (spec->execution) {
        case ExecutionKind::blocking_pool: m_executor->run_blocking(std::move(task)); break;
        case ExecutionKind::lane: m_executor->run_in_lane(spec->lane, std::move(task)); break;
        case ExecutionKind::async_runtime:
        case ExecutionKind::main_thread: m_executor->run_async(std::move(task)); break;
    }
    return true;
}

void Dispatcher::handle(Invocation invocation) const {
    if (dispatch_command(invocation)) return;
    invocation.reply.reject(json::Ordered(not_found_sentence(invocation.command)));
}

}  // namespace talix::dispatcher
