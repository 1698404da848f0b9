// A real workspace in a temporary folder (named by TALIX_OS_WORKSPACE_ROOT)
// with a private keyring, account 7 signed in, the API-key vault's table as
// the lanes read it, and the lane commands behind the real dispatcher; plus
// a loopback stand-in of an OpenAI-compatible chat provider whose replies a
// test scripts. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "native_lanes/commands.h"
#include "ruvek/provider/client.h"
#include "storage/sqlite.h"
#include "support/http_server.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/signed_in_commands.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "vault/secret_store.h"
#include "vault/vocabulary.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::native_lanes::test {

using Answer = talix::test::CommandAnswer;

inline constexpr const char* OWNER = "account.7";

class LaneWorkspace : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-native-lanes", 7, [this] {
            m_env.set("HOME", (m_dir->path() / "home").string());
            m_env.set("CODEX_HOME", (m_dir->path() / "home" / ".codex").string());
        });
        if (HasFatalFailure()) return;
        // The lanes read only these columns of the vault's entries; a table of
        // just them (in place of the vault's own, which needs a full row per
        // entry, with the two tables that refer to it) keeps the cases' rows
        // and vectors short. Each entry's secret is a real keyring item.
        exec("DROP TABLE IF EXISTS vault_operation_receipts; DROP TABLE IF EXISTS vault_cleanup_queue;"
             " DROP TABLE IF EXISTS vault_entries");
        exec("CREATE TABLE vault_entries (entry_id TEXT PRIMARY KEY, owner_account_ref TEXT NOT NULL,"
             " provider_id TEXT NOT NULL, provider_label TEXT NOT NULL, credential_kind TEXT NOT NULL,"
             " secret_ref TEXT, priority INTEGER NOT NULL DEFAULT 0, is_default INTEGER NOT NULL DEFAULT 0,"
             " health_state TEXT NOT NULL, status TEXT NOT NULL, device_availability TEXT NOT NULL DEFAULT 'local',"
             " revision INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT NULL DEFAULT '2026-01-01T00:00:00.000Z',"
             " friendly_label TEXT NOT NULL DEFAULT 'Key',"
             " secret_service TEXT NOT NULL DEFAULT 'TALIX_OS_PROVIDER_SECRET')");
        exec("DELETE FROM provider_state");
        start_dispatcher({command_table()});
    }

    // A vault entry of account 7, its secret kept in the private keyring
    // under the locator "vault:<id>" as the vault keeps one.
    void add_vault_entry(const std::string& id, const std::string& provider, const std::string& label,
                         const std::string& kind, const std::string& status, const std::string& health,
                         std::int64_t revision = 1, const std::string& updated_at = "2026-01-01T00:00:00.000Z",
                         const std::string& secret = "sk-lane-fixture") {
        vault::OsVaultSecretStore secrets(m_root);
        auto stored = secrets.store(vault::PROVIDER_SECRET_SERVICE, "vault:" + id, secret);
        ASSERT_TRUE(stored) << stored.error();
        auto done = db().execute(
            "INSERT INTO vault_entries (entry_id, owner_account_ref, provider_id, provider_label, credential_kind,"
            " secret_ref, health_state, status, revision, updated_at) VALUES (?1, 'account.7', ?2, ?3, ?4, ?5, ?6, ?7,"
            " ?8, ?9)",
            id, provider, label, kind, "vault:" + id, health, status, revision, updated_at);
        ASSERT_TRUE(done) << done.error();
    }
    void set_core_model(const std::string& model) {
        auto done = db().execute(
            "INSERT OR REPLACE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages,"
            " updated_at) VALUES ('account.7', 'default', ?1, 40, '2026-01-01T00:00:00.000Z')",
            model);
        ASSERT_TRUE(done) << done.error();
    }
    void set_provider_revision(std::int64_t revision) {
        auto done = db().execute(
            "INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, status,"
            " assistant_available, state_revision, updated_at) VALUES ('default', 0, 'openai', 'api_key', 7,"
            " 'unconfigured', 0, ?1, '2026-01-01T00:00:00.000Z')",
            revision);
        ASSERT_TRUE(done) << done.error();
    }

};

// One scripted reply of the stand-in provider.
struct ScriptedReply {
    int status = 200;
    std::optional<std::string> model;    // the reported model; none leaves the key out
    std::optional<std::string> content;  // none writes null
    bool tool_call = false;
};

// An OpenAI-compatible chat stand-in on loopback: answers each request with
// the current script and keeps the last request body.
class ChatStandIn {
public:
    ChatStandIn() {
        auto server = talix::test::HttpServer::start_http(talix::test::respond_with(
            [this](const talix::test::HttpRequest& request) { return answer(request); }));
        if (server) m_server = std::move(*server);
    }
    bool running() const { return m_server != nullptr; }
    void script(ScriptedReply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    std::string last_body() {
        std::lock_guard lock(m_mutex);
        return m_body;
    }
    // The Authorization header of the last request ("" without one).
    std::string last_authorization() {
        std::lock_guard lock(m_mutex);
        return m_authorization;
    }
    int requests() const { return m_requests.load(); }
    // A client on the API-key route of "openai" pointed at this stand-in.
    ruvek::provider::TalixProviderClient client() {
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = m_server->url("/v1");
        auto client = ruvek::provider::TalixProviderClient::verification_client("openai", "api_key", "sk-test",
                                                                                 endpoints);
        if (!client) throw std::runtime_error(client.error());
        return std::move(*client);
    }
    std::string origin() const {
        std::string url = m_server->url("/");
        url.pop_back();
        return url;
    }
    // Set after the reply is built, before it is sent.
    std::function<void()> before_reply;

private:
    talix::test::HttpResponse answer(const talix::test::HttpRequest& request) {
        ScriptedReply reply;
        {
            std::lock_guard lock(m_mutex);
            m_body = request.body;
            m_authorization = request.header("Authorization").value_or("");
            reply = m_reply;
        }
        ++m_requests;
        if (before_reply) before_reply();
        // A model listing that finds no model.
        if (request.path.ends_with("/models"))
            return {200, {{"Content-Type", "application/json"}}, R"({"object":"list","data":[]})"};
        json::Value message = {{"role", "assistant"}};
        message["content"] = reply.content ? json::Value(*reply.content) : json::Value(nullptr);
        if (reply.tool_call)
            message["tool_calls"] = json::Value::array(
                {{{"id", "call_1"}, {"type", "function"},
                  {"function", {{"name", "memory_read"}, {"arguments", "{}"}}}}});
        json::Value body = {{"id", "chatcmpl-1"},
                            {"object", "chat.completion"},
                            {"choices", json::Value::array({{{"index", 0}, {"message", message},
                                                             {"finish_reason", "stop"}}})}};
        if (reply.model) body["model"] = *reply.model;
        return {reply.status, {{"Content-Type", "application/json"}}, body.dump()};
    }

    std::unique_ptr<talix::test::HttpServer> m_server;
    std::mutex m_mutex;
    ScriptedReply m_reply;
    std::string m_body;
    std::string m_authorization;
    std::atomic<int> m_requests{0};
};

}  // namespace talix::native_lanes::test
