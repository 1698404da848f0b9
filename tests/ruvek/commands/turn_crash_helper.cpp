// Test helper playing the program: the Ruvek command state over the
// workspace argv[1] (its keyring reached through this process's
// environment), the dispatcher with the Ruvek command table, and a call of
// `argv[2]` with the run id argv[3] (for resolve_ruvek_tool_approval: the
// approval id, approved), whose run thread talks to the
// provider at the OpenAI-style base URL argv[4] (certificate authority
// argv[5]) as the account's verified provider. Linked with the failpoint
// variants of the run engine and the store, so TALIX_FAILPOINT can end the
// process inside the run thread. Exit 0 when the run thread finished, 1
// with the reason on stderr.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"

namespace {

using namespace talix;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";

Result<void> drive(const std::string& root, const std::string& command, const std::string& run_id,
                   const std::string& base_url, const std::string& ca_file) {
    auto production = TRY(ruvek::integration::RuvekCommandState::production(root, nullptr));
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = base_url;
    endpoints.extra_ca_file = ca_file;
    auto state = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
        .workspace_root = root,
        .memory = nullptr,
        .field_cipher = production->field_cipher(),
        .credentials = production->credentials(),
        .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
        .validate_memory_session = true,
        .provider_endpoints = endpoints,
        .provider_state = [](ruvek::store::RuvekStore&) -> Result<ruvek::types::RuvekProviderState> {
            return ruvek::types::RuvekProviderState{true, "openai", "api_key", "verified", true, "gpt-test",
                                                    std::string(CREDENTIAL_REF)};
        },
    });
    auto states = std::make_shared<dispatcher::StateRegistry>();
    states->manage(state);
    dispatcher::testing::MainQueue main;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [&main](dispatcher::Task task) { main.post(std::move(task)); });
    auto commands = TRY(dispatcher::Dispatcher::create({ruvek::commands::command_table()}, states, executor));
    auto app = std::make_shared<dispatcher::testing::TestApp>();

    // An approval names its approval instead of a run.
    const json::Value args = command == "resolve_ruvek_tool_approval"
                                 ? json::Value{{"input", {{"approvalId", run_id}, {"approve", true}}}}
                                 : json::Value{{"runId", run_id}};
    const auto answers = dispatcher::testing::call_and_wait(commands, main, command, args, app);
    if (answers.size() != 1 || answers[0].status != dispatcher::ReplyStatus::resolved)
        return fail(command + " was not answered with a run");
    auto answered = json::parse_strict(answers[0].value.dump());
    if (!answered) return fail(command + " answered with malformed JSON");
    const std::string started = (*answered)["run"]["runId"].get<std::string>();

    // The run thread reports its end on "ruvek://run"; a failpoint ends the
    // process before that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& event : app->events()) {
            if (event.name != "ruvek://run" || event.payload["runId"] != started) continue;
            const auto type = event.payload["type"];
            if (type == "run_finished" || type == "run_error") return {};
            // A run that stops for an approval has written everything once
            // it says it waits.
            if (type == "status" && event.payload["phase"] == "awaiting_approval") return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    executor->shutdown();
    return fail("the run thread did not finish");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    auto done = drive(argv[1], argv[2], argv[3], argv[4], argv[5]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
