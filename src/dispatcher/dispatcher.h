// Dispatcher: the one road from the interface into the core. It matches a
// call's name against the fixed command names, takes the declared parameters
// out of the call and runs the registered command, inline for main-thread
// commands or as a task on the Executor for blocking-pool, asynchronous and
// lane ones, and answers through the call's Reply (or the Completion a
// deferred command takes). Built once by the shell from every subsystem's
// table; immutable afterwards, so any thread may dispatch. It holds shared
// references to the state registry and the executor.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/command_names.h"
#include "dispatcher/executor.h"
#include "dispatcher/invocation.h"
#include "dispatcher/state_registry.h"

namespace talix::dispatcher {

class Dispatcher {
public:
    // Checks the tables: every command has a listed name, a handler, the
    // execution kind its name runs with (or a named lane, or the blocking
    // pool for a main-thread name), camelCase parameter keys, a completion
    // exactly when deferred, and no name is declared twice. A listed name that no table declares stays
    // unregistered and is not taken. The error names the faulty declaration.
    [[nodiscard]] static Result<Dispatcher> create(std::vector<CommandTable> tables,
                                                   std::shared_ptr<const StateRegistry> states,
                                                   std::shared_ptr<Executor> executor);

    // Takes the call when its name is a registered command and returns true:
    // a main-thread command has been answered on return (unless deferred),
    // any other is handed to the executor and answered later on the main
    // thread. On return the invocation has been moved from. Returns false, leaving the
    // invocation untouched and unanswered, for every other name.
    [[nodiscard]] bool dispatch_command(Invocation& invocation) const;

    // The shell's command handler: dispatch_command, and when the call is not
    // taken, reject it with "Command {name} not found".
    void handle(Invocation invocation) const;

    // The declaration registered under `name`, or null.
    const CommandSpec* find(std::string_view name) const;

private:
    struct Table {
        std::array<std::optional<CommandSpec>, COMMAND_COUNT> by_index;
    };

    Dispatcher(std::shared_ptr<const Table> table, std::shared_ptr<const StateRegistry> states,
               std::shared_ptr<Executor> executor);

    std::shared_ptr<const Table> m_table;
    std::shared_ptr<const StateRegistry> m_states;
    std::shared_ptr<Executor> m_executor;
};

}  // namespace talix::dispatcher
