// Plays the program for the scheduler's crash test, in a child built with
// the scheduler's failpoints live, over the workspace the test prepared
// (TALIX_OS_WORKSPACE_ROOT) and its keyring session:
//   crash_helper due                      one due pass of account 7
//   crash_helper deliver <run id> <text>  finalises the claimed run with the reply
//   crash_helper change <input json>      create_schedule with the input
// Its name does not end in _test.cpp so the test glob leaves it out.
#include <cstdio>
#include <string>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "scheduler/commands.h"
#include "scheduler/continuity.h"
#include "scheduler/execution.h"
#include "scheduler/runs.h"
#include "scheduler/state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace {

int report(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 5;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix;
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    auto root = workspace::workspace_root();
    if (!root) return report(root.error());
    auto db = workspace::open_database(*root);
    if (!db) return report(db.error());
    auto authority = accounts::authority::active(*db);
    if (!authority) return report(authority.error());
    scheduler::continuity::register_projection();
    scheduler::SchedulerState state(*root, "device.talix.desktop.scheduler-test");
    if (mode == "due") {
        ondova::crypto::OsContinuityKeyStore keyring;
        ondova::crypto::OperationKeyCache keys(keyring);
        auto due = scheduler::storage::queue_due_runs(*db, keys, authority->account_id, scheduler::types::now());
        return due ? 0 : report(due.error());
    }
    if (mode == "deliver" && argc == 4) {
        auto run = scheduler::storage::load_run(*db, argv[2], authority->account_id);
        if (!run) return report(run.error());
        auto done = scheduler::execution::finalize_completed_run(state, *run, *authority, std::string(argv[3]));
        return done ? 0 : report(done.error());
    }
    if (mode == "change" && argc == 3) {
        auto value = json::parse_strict(argv[2]);
        if (!value) return report(value.error());
        auto input = dispatcher::read_value<scheduler::types::CreateScheduleInput>(*value);
        if (!input) return report(input.error());
        auto created = scheduler::commands::create_schedule(state, *input);
        return created ? 0 : report(created.error());
    }
    return 2;
}
