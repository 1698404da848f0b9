// The states the second brain runs against in a signed-in workspace: the
// loopback provider stand-in (HTTPS, OpenAI wire format) answering scripted
// replies in turn and keeping every request body, memory's production state
// activated for the signed-in account, Ruvek over both with an API-key
// provider whose secret is in the private keyring, and the second brain's
// host, all managed by one state registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/json.h"
#include "keyring/credential_store.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "ruvek/provider/provider_standin.h"
#include "second_brain/commands.h"

namespace talix::second_brain::testing {

// An OpenAI chat completion whose one choice says `content`.
inline std::string chat_reply(const std::string& content) {
    json::Value body = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"}};
    body["choices"] = json::Value::array(
        {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}});
    return body.dump();
}

class BrainServices {
public:
    using Reply = std::function<void(talix::test::HttpExchange&)>;

    // Builds everything for `account_id` (signed in already) in the
    // workspace at `root` and registers it with `states`.
    void set_up(const std::filesystem::path& root, std::int64_t account_id, dispatcher::StateRegistry& states) {
        auto standin = ruvek::provider::testing::ProviderStandIn::start();
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
        m_standin->script([this](talix::test::HttpExchange& exchange) {
            Reply reply;
            {
                std::lock_guard lock(m_replies_mutex);
                m_requests.push_back(exchange.request().body);
                if (!m_replies.empty()) {
                    reply = std::move(m_replies.front());
                    m_replies.pop_front();
                }
            }
            if (reply) reply(exchange);
            else ruvek::provider::testing::send_json(exchange, 200, chat_reply("Fine."));
        });

        auto memory = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = root / "system" / "memory",
            .database_path = root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(memory) << memory.error();
        m_memory = *memory;
        ASSERT_TRUE(m_memory->activate_account(account_id));
        auto production = ruvek::integration::RuvekCommandState::production(root, m_memory);
        ASSERT_TRUE(production) << production.error();
        m_credential_ref = "account:" + std::to_string(account_id) + ":provider:openai:secret-brain";
        auto ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = root,
            .memory = m_memory,
            .field_cipher = (*production)->field_cipher(),
            .credentials = (*production)->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = m_standin->endpoints(),
            .provider_state = [this](ruvek::store::RuvekStore&) -> Result<ruvek::types::RuvekProviderState> {
                return m_provider_state;
            },
        });
        m_provider_state = {true, "openai", "api_key", "verified", true, "my-chat-model", m_credential_ref};
        ASSERT_TRUE(ruvek->credentials()->store("TALIX_OS_PROVIDER_SECRET", m_credential_ref, "sk-brain-test-key"));
        m_ruvek = ruvek;
        states.manage(m_ruvek);
        states.manage(m_memory);
        states.manage(std::make_shared<commands::SecondBrainHost>(commands::SecondBrainHost{&states}));
    }

    void reply(Reply r) {
        std::lock_guard lock(m_replies_mutex);
        m_replies.push_back(std::move(r));
    }
    void reply_text(std::string content) {
        reply([content](talix::test::HttpExchange& e) {
            ruvek::provider::testing::send_json(e, 200, chat_reply(content));
        });
    }
    void clear_replies() {
        std::lock_guard lock(m_replies_mutex);
        m_replies.clear();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_replies_mutex);
        return m_requests;
    }

    std::unique_ptr<ruvek::provider::testing::ProviderStandIn> m_standin;
    std::mutex m_replies_mutex;
    std::deque<Reply> m_replies;
    std::vector<std::string> m_requests;
    std::string m_credential_ref;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<ruvek::integration::RuvekCommandState> m_ruvek;
    ruvek::types::RuvekProviderState m_provider_state;
};

}  // namespace talix::second_brain::testing
