// A node-agent API test: the real continuity listener bound in the test's
// own network namespace, account 42 signed in with its memory state built
// and installed as start-up does (fields sealed with the account's key in
// the private keyring), node keys minted through the vault's own command,
// and an agent client that talks HTTP to the listener (the scripted
// tests/support/node_agent.py, or raw requests for the long tables).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../listener_fixture.h"
#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/json.h"
#include "crypto/uuid.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/memory_bridge.h"
#include "storage/sqlite.h"
#include "support/sql_reads.h"
#include "vault/commands.h"
#include "workspace/database.h"

namespace talix::ondova::listener::node::testing {

// A reply as the agent sees it.
struct AgentReply {
    int status = -1;
    json::Value body;
};

// A minted key: its id and the secret shown once.
struct MintedKey {
    std::string key_id;
    std::string secret;
};

class NodeApiTest : public listener::testing::ListenerFixture {
protected:
    void SetUp() override { set_up(true); }

    // Everything but the memory install when `install_memory` is false.
    void set_up(bool install_memory) {
        ListenerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sign_in(42);
        if (HasFatalFailure()) return;
        auto during = m_during_memory;
        auto made = memory::commands::MemoryCommandState::production({
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = m_identity.device_id,
            .runtime_id = m_identity.runtime_id,
            .session_validator = [during](std::string_view owner) -> Result<void> {
                std::function<void()> hook;
                {
                    std::lock_guard lock(during->mutex);
                    hook = std::exchange(during->hook, {});
                }
                if (hook) hook();
                return accounts::validate_memory_account_session_during_transition(owner);
            },
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(made) << made.error();
        m_memory = *made;
        ASSERT_TRUE(m_memory->activate_account(42));
        if (install_memory) ASSERT_TRUE(memory_bridge::install_memory_continuity_state(m_memory));
        auto server = ensure_ondova_pairing_server();
        ASSERT_TRUE(server) << server.error();
        m_port = server->port;
        m_host = server->bind_host;
        node_agent_rate_limiter().clear();
    }

    storage::Connection db() {
        auto opened = workspace::open_database(m_root);
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    accounts::authority::ActiveAccountAuthority authority() {
        auto connection = db();
        auto active = accounts::authority::active(connection);
        if (!active) throw std::runtime_error(active.error());
        return *active;
    }

    MintedKey mint(const std::string& agent, std::vector<std::string> scopes) {
        const auto account = authority();
        if (!m_vault_unlocked) {
            auto unlocked = vault::unlock_api_vault({account.owner_account_ref, account.authority_revision});
            EXPECT_TRUE(unlocked) << unlocked.error();
            m_vault_unlocked = true;
        }
        auto minted = vault::mint_node_agent_key({account.owner_account_ref, account.authority_revision,
                                                  talix::crypto::Uuid::random_v4().hyphenated(), agent, agent + " key",
                                                  std::move(scopes)});
        EXPECT_TRUE(minted) << minted.error();
        if (!minted || !minted->revealed_key) return {};
        return {minted->entry.key_id, std::string(minted->revealed_key->reveal())};
    }

    // One request through the scripted agent client.
    AgentReply agent(const std::string& method, const std::string& path, const std::optional<std::string>& key,
                     const std::optional<std::string>& body = std::nullopt) {
        if (key)
            m_env.set("TALIX_TEST_NODE_KEY", *key);
        else
            m_env.unset("TALIX_TEST_NODE_KEY");
        std::vector<std::string> argv = {"python3", test::in_source_tree("tests/support/node_agent.py"), method,
                                         "http://" + url_host() + ":" + std::to_string(m_port) + path};
        if (body) argv.push_back(*body);
        auto printed = test::run_checked(argv, std::chrono::seconds(60));
        m_env.unset("TALIX_TEST_NODE_KEY");
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return {};
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        if (!parsed) return {};
        return {(*parsed)["status"].get<int>(), (*parsed)["body"]};
    }

    // One request written by hand, for tables and exact header bytes.
    AgentReply raw(const std::string& method, const std::string& path, const std::optional<std::string>& authorization,
                   const std::string& body = "") {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (authorization) request += "Authorization: " + *authorization + "\r\n";
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        request += body;
        const std::string reply = listener::testing::raw_exchange(m_host, m_port, request);
        AgentReply out{listener::testing::status_of(reply), nullptr};
        auto parsed = json::parse_strict(listener::testing::body_of(reply));
        if (parsed) out.body = *parsed;
        return out;
    }

    std::string url_host() const { return m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host; }

    std::filesystem::path ledger_path() const {
        return m_root / "system" / "memory" / "accounts" / "account.42" / "talix.db";
    }

    // The account's memory ledger, as another reader sees it.
    storage::Connection ledger() const {
        auto opened = storage::Connection::open(ledger_path().string());
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    std::int64_t ledger_count(const std::string& sql) {
        auto connection = ledger();
        return test::sql_count(connection, sql);
    }

    std::int64_t workspace_count(const std::string& sql) {
        auto connection = db();
        return test::sql_count(connection, sql);
    }

    // Whether `text` occurs in any file under the memory folder (databases,
    // WAL and journal files included).
    bool memory_files_contain(const std::string& text) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root / "system")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            if (bytes.str().find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Runs `hook` once, inside the next memory operation's session check
    // (on the request's thread, under the transition lock).
    void during_next_memory_check(std::function<void()> hook) {
        std::lock_guard lock(m_during_memory->mutex);
        m_during_memory->hook = std::move(hook);
    }

    struct DuringMemory {
        std::mutex mutex;
        std::function<void()> hook;
    };
    std::shared_ptr<DuringMemory> m_during_memory = std::make_shared<DuringMemory>();
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::uint16_t m_port = 0;
    std::string m_host;
    bool m_vault_unlocked = false;
};

}  // namespace talix::ondova::listener::node::testing
