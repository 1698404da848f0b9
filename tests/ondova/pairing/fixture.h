// A real workspace database with account 42 signed in, the installation
// identity (its seed in a private gnome-keyring), a listener record with one
// ready LAN transport, and a phone that holds its own Ed25519 key and signs
// its consume and later requests the way the phone app does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/server_info.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/consume_request.h"
#include "ondova/pairing/setup_code.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/sql_reads.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::pairing::testing {

inline listener::OndovaPairingServerInfo ready_server() {
    listener::OndovaPairingServerInfo server;
    server.port = 1456;
    server.bind_host = "127.0.0.1";
    server.server_url = "https://10.213.0.1:8443";
    server.localhost_url = "http://127.0.0.1:1456";
    server.emulator_url = "http://10.0.2.2:1456";
    server.lan_urls = {"https://10.213.0.1:8443"};
    server.all_urls = {"https://10.213.0.1:8443", "http://127.0.0.1:1456"};
    server.transports = {{"lan", 10, "https://10.213.0.1:8443", true}};
    server.phone_ready = true;
    return server;
}

inline std::string utc_text(std::chrono::system_clock::time_point at) { return rfc3339_from(at); }

// A phone with its own Ed25519 key.
struct Phone {
    talix::crypto::Ed25519KeyPair keys;
    std::string device_id = "device.ondova.phone.one";
    std::string key_id = "key.ondova.phone.one";

    static Phone make(std::string suffix = "one") {
        auto keys = talix::crypto::ed25519_generate();
        EXPECT_TRUE(keys) << keys.error();
        Phone phone{std::move(*keys)};
        phone.device_id = "device.ondova.phone." + suffix;
        phone.key_id = "key.ondova.phone." + suffix;
        return phone;
    }

    identity::OndovaPublicKey public_key() const { return identity::ondova_public_key(key_id, keys.public_key); }

    std::string sign(const json::Value& material) const {
        auto bytes = identity::canonical_json_bytes(material);
        EXPECT_TRUE(bytes) << bytes.error();
        auto signature = talix::crypto::ed25519_sign(keys.private_key, talix::crypto::ByteView(
                                                                   reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                                   bytes->size()));
        EXPECT_TRUE(signature) << signature.error();
        return talix::crypto::base64url_encode(talix::crypto::ByteView(signature->data(), signature->size()));
    }

    // The consume body for `code`, signed over its proof material.
    json::Value consume_body(std::string_view code, std::string_view account_ref = "account.42",
                             std::string consume_id = "consume.phone.one") const {
        json::Value body = json::Value::object();
        body["protocolId"] = "corvantis.continuity.pairing.v1";
        body["version"] = 1;
        body["messageType"] = "consumeRequest";
        body["consumeId"] = consume_id;
        body["accountRef"] = account_ref;
        body["setupCode"] = code;
        body["requestedAt"] = now_rfc3339();
        body["device"] = dispatcher::to_plain(
            identity::OndovaDeviceIdentity{device_id, "ondova", "phone", "Pixel Test", "android", public_key()});
        body["runtime"] = json::Value{{"runtimeId", "runtime.ondova.android.one"},
                                      {"runtimeKind", "ondova-android"},
                                      {"version", "1.4.0"},
                                      {"agentIds", {"agent.ondova.main"}},
                                      {"capabilities", {"sync.push", "sync.pull", "sync.ack", "pairing.trust"}}};
        body["requestedCapabilities"] = {"sync.push", "sync.pull", "sync.ack", "pairing.trust"};
        body["proof"] = json::Value{{"algorithm", "Ed25519"},
                                    {"keyId", key_id},
                                    {"challengeId", "challenge.phone.one"},
                                    {"signature", ""}};
        resign(body);
        return body;
    }

    // Signs the body's proof again after a test changed the body.
    void resign(json::Value& body) const {
        auto request = parse_ondova_consume_request(body, {});
        if (!request) return;
        body["proof"]["signature"] = sign(consume_proof_material(*request));
    }
};

class PairingWorkspaceTest : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("ondova-pairing");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        m_db.emplace(open());
        sign_in(42);
        identity::OsOndovaSigningKeyStore store;
        auto made = identity::ensure_ondova_installation_identity_with_store(db(), store);
        ASSERT_TRUE(made) << made.error();
        m_identity = *made;
        ASSERT_TRUE(clear_pairing_cache());
    }

    static bool clear_pairing_cache() {
        return static_cast<bool>(
            ondova_setup_code_cache().with_locked("poisoned", [](SetupCodeMap& cache) { cache.clear(); }));
    }

    storage::Connection open() {
        auto db = workspace::open_database(m_dir->path());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    storage::Connection& db() { return *m_db; }

    void sign_in(std::int64_t account_id) {
        auto signed_in = talix::test::sign_in_workspace_account(db(), account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    // Nobody signed in, the durable authority brought in line as a sign-out
    // leaves it.
    void sign_out() {
        exec("DELETE FROM account_state");
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(db());
        ASSERT_TRUE(synced) << synced.error();
    }

    accounts::authority::ActiveAccountAuthority authority() {
        auto active = accounts::authority::active(db());
        EXPECT_TRUE(active) << active.error();
        return *active;
    }

    // A new session; its setup code.
    std::string create_code() {
        auto session = create_ondova_pairing_session_for_server(db(), ready_server());
        EXPECT_TRUE(session) << session.error();
        return session ? (*session)["setupCode"].get<std::string>() : std::string();
    }

    std::int64_t count(const std::string& sql) { return talix::test::sql_count(db(), sql); }
    std::string text(const std::string& sql) { return talix::test::sql_text(db(), sql); }

    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    identity::OndovaInstallationIdentity m_identity;
};

}  // namespace talix::ondova::pairing::testing
