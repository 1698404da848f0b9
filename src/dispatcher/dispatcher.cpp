#include "dispatcher/dispatcher.h"

#include <utility>

#include <fmt/format.h>

namespace talix::dispatcher {
namespace {

bool is_camel_case_key(std::string_view key) {
    if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

Result<void> check_spec(const CommandSpec& spec) {
    if (!spec.handler) return fail(fmt::format("command `{}` has no handler", spec.name));
    // A table may move any command to the serial worker or a waiting lane;
    // no other kind may differ from the one its name runs with.
    const bool moved = spec.execution == ExecutionKind::serial_worker || spec.execution == ExecutionKind::waiting_lane;
    if (spec.execution != execution_kind_of(spec.name) && !moved)
        return fail(fmt::format("command `{}` declares an execution kind other than its name's", spec.name));
    if ((spec.execution == ExecutionKind::waiting_lane) == spec.lane.empty())
        return fail(fmt::format("command `{}` names a waiting lane only if it runs in one", spec.name));
    for (const ParamSpec& parameter : spec.parameters) {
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

// Runs one command for a call, turning any exception into an error answer so
// that a faulty command can never take the process down.
Result<json::Ordered> run_command(const CommandSpec& spec, const Invocation& invocation, const StateRegistry& states) {
    const CallContext call{invocation.command, invocation.arguments, invocation.app, states};
    try {
        return spec.handler(call);
    } catch (...) {
        // The exception's message may carry argument or secret text; the
        // answer names only the command.
        return fail(internal_failure_sentence(invocation.command));
    }
}

void deliver(Reply& reply, Result<json::Ordered> answer) {
    if (answer)
        reply.resolve(std::move(*answer));
    else
        reply.reject(json::Ordered(std::move(answer).error()));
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

    if (spec->execution == ExecutionKind::main_thread) {
        Invocation call = std::move(invocation);
        deliver(call.reply, run_command(*spec, call, *m_states));
        return true;
    }

    // The task keeps the table and the states alive; the executor outlives
    // every task it accepted (see Executor), so a plain pointer is enough and
    // no task can end up destroying its own executor.
    Executor* executor = m_executor.get();
    Task task = [table = m_table, states = m_states, executor, index = *index,
                 call = std::move(invocation)]() mutable {
        Result<json::Ordered> answer = run_command(*table->by_index[index], call, *states);
        executor->post_to_main([reply = std::move(call.reply), answer = std::move(answer)]() mutable {
            deliver(reply, std::move(answer));
        });
    };
    if (spec->execution == ExecutionKind::blocking_pool) {
        m_executor->run_blocking(std::move(task));
    } else if (spec->execution == ExecutionKind::serial_worker) {
        m_executor->run_serial(std::move(task));
    } else if (spec->execution == ExecutionKind::waiting_lane) {
        // Its turn on the serial worker only hands it to the lane: commands
        // sent before it have finished when it starts, and those sent after
        // it need not wait for it. The lane's name lives in the table.
        m_executor->run_serial([table = m_table, executor, index = *index, task = std::move(task)]() mutable {
            executor->run_in_lane(table->by_index[index]->lane, std::move(task));
        });
    } else {
        m_executor->run_async(std::move(task));
    }
    return true;
}

void Dispatcher::handle(Invocation invocation) const {
    if (dispatch_command(invocation)) return;
    invocation.reply.reject(json::Ordered(not_found_sentence(invocation.command)));
}

}  // namespace talix::dispatcher
