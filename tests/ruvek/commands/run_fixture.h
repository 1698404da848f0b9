// The run commands' fixture: the Ruvek commands of RuvekCommands, with the
// run threads talking to the scripted provider on loopback HTTPS under a
// verified provider state whose API key sits in the private keyring, and
// helpers that follow a run's "ruvek://run" events. A subclass may give the
// runs a memory state and the dispatcher more command tables. Main thread
// only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "memory/commands/state.h"
#include "ruvek/commands/command_fixture.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/runtime/scripted_provider.h"
#include "vault/commands.h"

namespace talix::ruvek::commands::test {

using runtime::testing_support::answer;
using runtime::testing_support::calls;
using runtime::testing_support::ScriptedProvider;
using runtime::testing_support::ScriptedTurn;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";

class RunCommands : public RuvekCommands {
protected:
    // The memory state the run threads reach; none by default.
    virtual std::shared_ptr<memory::commands::MemoryCommandState> make_memory() { return nullptr; }
    // The account's production memory state (session validator, transition
    // lock, keyring field cipher), bound to the signed-in account 7.
    std::shared_ptr<memory::commands::MemoryCommandState> production_memory() {
        auto state = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        EXPECT_TRUE(state) << state.error();
        if (!state) return nullptr;
        auto activated = (*state)->activate_account(7);
        EXPECT_TRUE(activated) << activated.error();
        return *state;
    }
    // The command tables of the dispatcher; Ruvek's by default.
    virtual std::vector<dispatcher::CommandTable> tables() { return {command_table()}; }
    // Further managed state for the tables a subclass adds.
    virtual void extra_states(dispatcher::StateRegistry&) {}
    // Whether the runs take their provider as the program does, from the
    // account's provider setup and vault; otherwise the fixture's verified
    // reading below.
    virtual bool resolves_its_provider() { return false; }

    void SetUp() override {
        RuvekCommands::SetUp();
        if (HasFatalFailure()) return;
        m_memory = make_memory();
        if (HasFatalFailure()) return;
        auto provider = ScriptedProvider::start();
        ASSERT_TRUE(provider) << provider.error();
        m_provider = std::move(*provider);
        start_runs();
    }

    // The command state and the dispatcher, as a start of the program makes
    // them; called again, a restart over the same workspace and keyring.
    void start_runs() {
        // The account's verified provider: the vault holds no provider
        // entries yet, so the state is given the reading a verification
        // leaves.
        auto state = std::make_shared<integration::RuvekCommandState>(integration::RuvekCommandState::Services{
            .workspace_root = m_root,
            .memory = m_memory,
            .field_cipher = m_state->field_cipher(),
            .credentials = m_state->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = m_provider->endpoints(),
            .provider_state = resolves_its_provider()
                                  ? std::function<Result<types::RuvekProviderState>(store::RuvekStore&)>()
                                  : [this](store::RuvekStore&) -> Result<types::RuvekProviderState> {
                                        if (!m_provider_state_error.empty()) return fail(m_provider_state_error);
                                        return m_provider_state;
                                    },
        });
        m_provider_state = {true, "openai", "api_key", "verified", true, "gpt-test", std::string(CREDENTIAL_REF)};
        ASSERT_TRUE(state->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-scripted-test-key"));
        m_state = state;
        m_states = std::make_shared<dispatcher::StateRegistry>();
        m_states->manage(m_state);
        if (m_memory) m_states->manage(m_memory);
        extra_states(*m_states);
        m_dispatcher.reset();
        auto created = dispatcher::Dispatcher::create(tables(), m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    // The "ruvek://run" events of `run_id` as "type" or "type:member".
    std::vector<std::string> trail(const std::string& run_id) {
        std::vector<std::string> out;
        for (const auto& event : m_app->events()) {
            if (event.name != "ruvek://run" || event.payload["runId"] != run_id) continue;
            std::string line = event.payload["type"].get<std::string>();
            for (const char* member : {"phase", "outcome", "name"})
                if (event.payload.contains(member)) line += ":" + event.payload[member].get<std::string>();
            out.push_back(std::move(line));
        }
        return out;
    }
    std::string last_error(const std::string& run_id) {
        std::string out;
        for (const auto& event : m_app->events())
            if (event.payload["runId"] == run_id && event.payload["type"] == "run_error")
                out = event.payload["message"].get<std::string>();
        return out;
    }

    // Waits until the run's thread has sent its last event: run_finished or
    // run_error, or the approval event of a run that stops to wait.
    void settle(const std::string& run_id, std::size_t endings = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t seen = 0;
            for (const auto& line : trail(run_id))
                seen += line.starts_with("run_finished") || line == "run_error" || line == "approval_pending" ? 1 : 0;
            if (seen >= endings) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "run " << run_id << " never settled";
    }

    std::string status_of(const std::string& run_id) {
        return text("SELECT status FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("-");
    }
    std::string error_code_of(const std::string& run_id) {
        return text("SELECT error_code FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("-");
    }

    // A turn sent through the command; its run fails at once because the
    // store froze no provider into it. Then the run is given the verified
    // provider as if it had been accepted under it, so a retry carries it.
    // `attachments`: the turn's files, as the window sends them.
    std::string failed_turn(const std::string& content = "hello",
                            const json::Value& attachments = json::Value::array()) {
        json::Value input = {{"content", content}, {"requestId", "req-" + std::to_string(++m_requests)}};
        if (!attachments.empty()) input["attachments"] = attachments;
        auto sent = call("execute_ruvek_turn", {{"input", std::move(input)}});
        EXPECT_TRUE(sent.ok) << sent.error();
        if (!sent.ok) return {};
        const std::string run_id = sent.value["run"]["runId"].get<std::string>();
        settle(run_id);
        EXPECT_EQ(status_of(run_id), "failed");
        exec("UPDATE ruvek_runs SET provider = 'openai', provider_method = 'api_key', credential_ref = '" +
             std::string(CREDENTIAL_REF) + "' WHERE run_id = '" + run_id + "'");
        return run_id;
    }

    // A retry of a failed turn: the run the provider sees.
    std::string retried(const std::vector<ScriptedTurn>& script, const std::string& content = "hello",
                        const json::Value& attachments = json::Value::array()) {
        const std::string failed = failed_turn(content, attachments);
        m_provider->push_all(script);
        auto retry = call("retry_ruvek_run", {{"runId", " " + failed + " "}});
        EXPECT_TRUE(retry.ok) << retry.error();
        if (!retry.ok) return {};
        EXPECT_EQ(retry.value["run"]["status"], "queued");
        return retry.value["run"]["runId"].get<std::string>();
    }

    std::string pending_approval(const std::string& run_id) {
        return text("SELECT approval_id FROM ruvek_tool_approvals WHERE run_id = '" + run_id +
                    "' AND status = 'pending'")
            .value_or("");
    }

    std::filesystem::path workspace_file(const std::string& name) { return m_root / name; }

    // The provider setup as saving and verifying an OpenAI key leaves it, for
    // a fixture whose runs resolve their provider as the program does.
    void verified_provider_setup() {
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref,"
             " status, assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key', 7, '" +
             std::string(CREDENTIAL_REF) + "', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    }

    // A command that starts a run, answered with `reply`: its outcome once
    // the run's thread ended.
    json::Value ran(const std::string& command, json::Value input, const std::string& reply) {
        m_provider->push(answer(reply));
        auto sent = call(command, {{"input", std::move(input)}});
        EXPECT_TRUE(sent.ok) << command << ": " << sent.error();
        if (!sent.ok) return json::Value::object();
        settle(sent.value["run"]["runId"].get<std::string>());
        EXPECT_EQ(status_of(sent.value["run"]["runId"].get<std::string>()), "completed");
        return sent.value;
    }

    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::unique_ptr<ScriptedProvider> m_provider;
    types::RuvekProviderState m_provider_state;
    std::string m_provider_state_error;
    int m_requests = 0;
};

// Runs that take their provider as the program does, from the account's
// provider setup and Key vault, with the vault's commands beside Ruvek's.
class VaultRunCommands : public RunCommands {
protected:
    bool resolves_its_provider() override { return true; }
    std::vector<dispatcher::CommandTable> tables() override { return {command_table(), vault::command_table()}; }

    std::int64_t authority_revision() {
        return count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'");
    }
    // The authority intent a vault command carries.
    json::Value intent() {
        return {{"expectedAccountRef", "account.7"}, {"expectedAuthorityRevision", authority_revision()}};
    }
};

}  // namespace talix::ruvek::commands::test
