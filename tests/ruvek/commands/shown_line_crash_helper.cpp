// Test helper playing the program over the workspace argv[1] (its keyring
// reached through this process's environment), with the memory and Ruvek
// states the start-up's production steps build for device "device.desk".
// "command <name> <JSON arguments>" sends one Ruvek command through the
// dispatcher and exits as soon as it is answered; "start" binds the
// signed-in account as a start of the program does, which opens its Ruvek
// store and has the memory follow the lines a change marked; "sign-in"
// binds it as a sign-in does, the Ruvek store opened through the sign-in's
// own runtime bindings. Linked with
// the failpoint variants of the Ruvek commands, the store and the memory
// ledger, so TALIX_FAILPOINT can stop or hold it at their steps. Exit 0 when
// done, 1 with the error on stderr.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/sign_in/account_runtimes.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/state.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "startup/production_steps.h"

namespace {

using namespace talix;

startup::StartupSteps production_steps() {
    return startup::production_startup_steps(
        {[] { return std::optional<std::filesystem::path>(); }, [] { return Result<void>(); }, [](bool) {}});
}

Result<std::pair<startup::MemoryState, startup::RuvekState>> program_states(const startup::StartupSteps& steps,
                                                                            const std::filesystem::path& root) {
    startup::MemoryState memory = TRY(steps.memory_state(
        {root, root / "system" / "memory", root / "system" / "talix.db", "device.desk", "runtime.desk"}));
    startup::RuvekState ruvek = TRY(steps.ruvek_state(root, memory));
    return std::pair(std::move(memory), std::move(ruvek));
}

enum class Binding { start, sign_in };

// The account binding of a start: the signed-in account's session checked,
// the memory bound to it, its Ruvek store opened (by a sign-in's bindings
// for `Binding::sign_in`).
Result<void> bind_account(const startup::StartupSteps& steps, const std::filesystem::path& root,
                          const startup::MemoryState& memory, const startup::RuvekState& ruvek,
                          Binding binding = Binding::start) {
    std::optional<storage::Connection> db = TRY(steps.open_database(root));
    PoisonableMutex::Guard transition = TRY(steps.account_transition());
    const std::optional<startup::ActiveAccountAuthority> account = TRY(steps.current_account(db ? &*db : nullptr));
    if (!account) return fail("no account is signed in");
    TRY(steps.validate_account_session(account->owner_account_ref));
    TRY(steps.activate_memory_account(memory, account->account_id));
    if (binding == Binding::start) return steps.open_ruvek_store(ruvek, *account);
    auto states = std::make_shared<dispatcher::StateRegistry>();
    states->manage(ruvek);
    states->manage(memory);
    return accounts::sign_in::production_account_runtimes(states).open_ruvek_store(*account);
}

Result<void> bind(const std::filesystem::path& root, Binding binding) {
    const startup::StartupSteps steps = production_steps();
    const auto [memory, ruvek] = TRY(program_states(steps, root));
    return bind_account(steps, root, memory, ruvek, binding);
}

// The program started, then the window sends the command.
Result<void> command(const std::filesystem::path& root, const std::string& name, const std::string& arguments) {
    const startup::StartupSteps steps = production_steps();
    const auto [memory, ruvek] = TRY(program_states(steps, root));
    TRY(bind_account(steps, root, memory, ruvek));
    const json::Value args = TRY(json::parse_strict(arguments));
    auto states = std::make_shared<dispatcher::StateRegistry>();
    states->manage(ruvek);
    states->manage(memory);
    dispatcher::testing::MainQueue main;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [&main](dispatcher::Task task) { main.post(std::move(task)); });
    auto commands = TRY(dispatcher::Dispatcher::create({ruvek::commands::command_table()}, states, executor));
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    const auto answers = dispatcher::testing::call_and_wait(commands, main, name, args, app);
    if (answers.size() != 1) return fail(name + " was not answered once");
    if (answers[0].status != dispatcher::ReplyStatus::resolved) return fail(name + " was refused: " + answers[0].value.dump());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path root = argv[1];
    const std::string mode = argv[2];
    Result<void> done;
    if ((mode == "start" || mode == "sign-in") && argc == 3) {
        done = bind(root, mode == "start" ? Binding::start : Binding::sign_in);
    } else if (mode == "command" && argc == 5) {
        done = command(root, argv[3], argv[4]);
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    // A command's run would go on in its thread: the program ends here, as
    // a test has seen all it asked for.
    std::fflush(stdout);
    ::_exit(0);
}
