// Test helper: "<action> <transfer id> <sign-in name> <password file>" runs
// the control channel's execute, rollback or complete action with the
// password read from the (owner-only) file, in the environment the test gives it (workspace,
// install root, account service and keyring). Linked with the failpoint
// variants of the transfer steps and the engine, so a test can stop it at
// any step. Exit 0 with the answer on stdout, 1 with the error on stderr.
//
// "start <memory database> <home>" does to one account's memory database
// what a start of the program does, in a process of its own (the session
// index migrates once per database per process): the memory store opens
// with its migrations and repair passes, and the session index migrates,
// attaches the home's agent folders and takes one indexing pass.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "account_transfer/requests/control_actions.h"
#include "memory/ledger/store.h"
#include "sessions/auto_attach.h"
#include "sessions/schema.h"
#include "sessions/tick.h"

namespace {

talix::Result<void> start(const std::string& memory_database, const std::string& home) {
    auto store = TRY(talix::memory::ledger::MemoryStore::open(memory_database));
    TRY(talix::sessions::migrate(store.connection()));
    TRY(talix::sessions::auto_attach(store.connection(), home));
    TRY(talix::sessions::tick(store.connection(), 1 << 20, 5000));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix::account_transfer;
    if (argc == 4 && std::string(argv[1]) == "start") {
        auto started = start(argv[2], argv[3]);
        if (!started) return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
        return 0;
    }
    if (argc != 5) return 2;
    const std::string action = argv[1];
    std::ifstream file(argv[4], std::ios::binary);
    std::string typed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto password = consent::Password::make(std::move(typed));
    if (!password) return std::fprintf(stderr, "%s\n", password.error().c_str()), 1;
    requests::ExecuteParams params{argv[2], argv[3], std::move(*password)};
    talix::Result<talix::json::Value> answer = talix::fail("unknown action");
    if (action == "execute") answer = requests::control_execute(std::move(params));
    else if (action == "rollback") answer = requests::control_rollback(std::move(params));
    else if (action == "complete") answer = requests::control_complete(std::move(params));
    else return 2;
    if (!answer) return std::fprintf(stderr, "%s\n", answer.error().c_str()), 1;
    std::printf("%s\n", answer->dump().c_str());
    return 0;
}
