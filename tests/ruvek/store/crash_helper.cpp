// Test helper: on the database named by argv[1], "seal <account>" runs the
// sealing pass of plain sensitive columns and "interrupt <account>" the
// interrupted-run pass for that account, with the OS keyring of its
// environment. The store operations take the account and one more
// argument: "claim" a run id, "turn" a request id (content "hello"),
// "attached-turn" a request id (content "hello" and one text file),
// "composer-turn" a request id and a conversation id ("-" for a new one;
// "hello there" sent from the composer), "edit" a
// conversation id and a message id (the text "edited words"), "approve" and
// "reject" an approval id, "delete" a conversation id, "import" a
// conversation file (in steps, see below), "batch" a running run id (a reply asking for two tools, the
// second staged for approval), "index" a number of steps of indexing older rows
// for the search (also what an earlier form of the index held), one row a
// step (fewer when the indexing ends first), and "imported" as many steps
// indexing imported messages, one message a step. Linked
// with the failpoint variant of the store library, so
// TALIX_FAILPOINT can stop it before its commit. Exit 0 on success, 1 with
// the error on stderr.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/failpoint.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/history_repair.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/sensitive_fields.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;

Result<void> run_store_operation(const std::string& path, const std::string& mode, const std::string& owner,
                                 const std::string& target) {
    auto id = accounts::ref::validate_account_ref(owner);
    if (!id) return fail("bad account");
    // A batch is recorded by the engine driving its run, which this process
    // (or claiming it) stands in for: its own opening must not take the run
    // for interrupted.
    std::optional<ruvek::store::LiveRun> live;
    if (mode == "batch" || mode == "claim") live.emplace(owner, target);
    ruvek::store::RuvekStore store = TRY(ruvek::store::RuvekStore::open_for_authority(
        path, std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path),
        {.owner_account_ref = owner, .account_id = *id, .authority_revision = 1}));
    // Two helpers deciding at once meet here first: each store opening
    // recovers what an ended process left, and the program is one process,
    // so neither may open while the other carries out its decision.
    if (const char* meet = std::getenv("TALIX_TEST_MEET_DIR"); meet && *meet) {
        const std::filesystem::path dir = meet;
        std::ofstream(dir / std::to_string(::getpid()));
        for (int i = 0; i < 6000 && !std::filesystem::exists(dir / "go"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mode == "claim") {
        TRY(store.claim_run(target));
    } else if (mode == "turn") {
        TRY(store.prepare_turn({.content = "hello", .conversation_id = std::nullopt, .request_id = target,
                                .allow_memory_read = std::nullopt}));
    } else if (mode == "composer-turn") {
        // "<request id> <conversation id or ->": "hello there" sent from
        // the composer there, which drops the draft it matches.
        const std::size_t space = target.find(' ');
        if (space == std::string::npos) return fail("composer-turn takes a request id and a conversation id");
        const std::string into = target.substr(space + 1);
        const std::optional<std::string> conversation = into == "-" ? std::nullopt : std::optional<std::string>(into);
        TRY(store.prepare_turn({.content = "hello there", .conversation_id = conversation,
                                .request_id = target.substr(0, space), .allow_memory_read = std::nullopt},
                               {}, true));
    } else if (mode == "approve") {
        TRY(store.claim_tool_approval(target));
        TRY(store.commit_approved_tool(target, {.summary = "wrote the file",
                                                .output = json::parse_strict(R"({"bytes":5})").value(),
                                                .provider_result = json::parse_strict(R"({"ok":true})").value(),
                                                .proof = json::parse_strict(R"({"path":"/tmp/a"})").value()}));
    } else if (mode == "reject") {
        TRY(store.reject_tool_approval(target));
    } else if (mode == "delete") {
        TRY(store.delete_conversation(target));
    } else if (mode == "attached-turn") {
        // A turn with one text file, as the composer sends it.
        const ruvek::attachments::ReadAttachment note =
            TRY(ruvek::attachments::read_attachment_bytes("notes.txt", "a note that must stay whole"));
        TRY(store.prepare_turn({.content = "hello", .conversation_id = std::nullopt, .request_id = target,
                                .allow_memory_read = std::nullopt},
                               {note}));
    } else if (mode == "edit") {
        // "<conversation id> <message id>": that message edited.
        const std::size_t space = target.find(' ');
        if (space == std::string::npos) return fail("edit takes a conversation id and a message id");
        TRY(store.prepare_edit(target.substr(0, space), target.substr(space + 1), "edited words", "req-edit"));
    } else if (mode == "import" || mode == "import-stopped") {
        // TALIX_TEST_IMPORT_STEP_MESSAGES: the messages of a step. With
        // TALIX_TEST_ARM_AFTER_STEPS=<k>, the failpoint is armed only once k
        // steps are written, so a test can stop the import at any step;
        // "import-stopped" presses Stop there instead and the failpoint
        // meets the removal.
        ruvek::store::ImportStepSize size;
        if (const char* messages = std::getenv("TALIX_TEST_IMPORT_STEP_MESSAGES"))
            size.messages = static_cast<std::size_t>(std::atoi(messages));
        int arm_after = 0;
        if (const char* after = std::getenv("TALIX_TEST_ARM_AFTER_STEPS")) arm_after = std::atoi(after);
        std::string armed;
        if (const char* setting = std::getenv(failpoint::ENVIRONMENT_VARIABLE); setting && arm_after > 0) {
            armed = setting;
            ::unsetenv(failpoint::ENVIRONMENT_VARIABLE);
        }
        int steps = 0;
        bool stop = false;
        const auto progress = [&](std::int64_t done, std::int64_t) {
            if (done == 0 || ++steps != arm_after) return;
            if (mode == "import-stopped") stop = true;
            if (!armed.empty()) ::setenv(failpoint::ENVIRONMENT_VARIABLE, armed.c_str(), 1);
        };
        TRY(ruvek::store::import_conversation(store, target, progress, [&] { return stop; }, size));
    } else if (mode == "index") {
        const int steps = std::atoi(target.c_str());
        for (int step = 0; step < steps; ++step) {
            if (TRY(store.index_older_rows(1))) break;
        }
    } else if (mode == "imported") {
        const int steps = std::atoi(target.c_str());
        for (int step = 0; step < steps; ++step) {
            if (TRY(store.index_imported_rows(1))) break;
        }
    } else if (mode == "batch") {
        const json::Value args = json::parse_strict(R"({"path":"/tmp/a"})").value();
        ruvek::types::ProviderChatResponse reply{.provider = "openai", .model = "m", .content = std::nullopt,
                                                 .tool_calls = {{"call-1", "fs.read", args}, {"call-2", "fs.write", args}},
                                                 .response_id = "resp-1", .reported_model = std::nullopt,
                                                 .usage = json::Value::object()};
        std::vector<ruvek::types::RuvekToolExchangeRecord> records;
        for (const auto& call : reply.tool_calls) {
            const bool staged = call.name == "fs.write";
            json::Value preview = json::Value::object();
            preview["argumentHash"] = ruvek::tool_runtime::argument_hash(call.arguments);
            records.push_back({.call = call, .status = staged ? "blocked" : "completed", .summary = "handled",
                               .error_message = std::nullopt, .output = json::Value::object(),
                               .provider_result = json::Value::object(), .proof = json::Value::object(),
                               .approval_preview = staged ? std::optional<json::Value>(preview) : std::nullopt});
        }
        TRY(store.record_tool_batch(target, reply, records, 1, "requires_action",
                                    std::string("tool_approval_required"), std::nullopt));
    } else {
        return fail("unknown mode");
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 4 && argc != 5) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ondova::crypto::OsContinuityKeyStore keys;
    ruvek::cipher::TalixRuvekFieldCipher cipher(argv[1], keys);
    const std::string mode = argv[2];
    Result<void> done;
    if (mode == "seal") {
        done = ruvek::store::migrate_sensitive_fields(*db, cipher, argv[3]);
    } else if (mode == "interrupt") {
        done = ruvek::store::mark_interrupted_runs(*db, cipher, argv[3]);
    } else if (mode == "repair") {
        done = ruvek::store::repair_legacy_provider_history(*db, cipher, argv[3]);
    } else if (mode == "open") {
        const std::string owner = argv[3];
        auto id = accounts::ref::validate_account_ref(owner);
        if (!id) return 2;
        auto store = ruvek::store::RuvekStore::open_for_authority(
            argv[1], std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(argv[1]),
            {.owner_account_ref = owner, .account_id = *id, .authority_revision = 1});
        if (!store) done = fail(store.error());
    } else if (argc == 5) {
        done = run_store_operation(argv[1], mode, argv[3], argv[4]);
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
