// KeyringSession: a real Secret Service on a private bus, never the user's.
#include "support/keyring_session.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

namespace talix::test {
namespace {

const SecretSchema* login_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.talix.os.TestLogin";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct Lookup {
    std::optional<std::string> secret;
    std::string error;
};

Lookup lookup(const char* service, const char* username) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(login_schema(), nullptr, &error, "service", service, "username",
                                               username, nullptr);
    Lookup out;
    if (error != nullptr) {
        out.error = error->message;
        g_error_free(error);
    }
    if (found != nullptr) {
        out.secret = found;
        secret_password_free(found);
    }
    return out;
}

std::string store(const char* service, const char* username, const char* secret) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(login_schema(), SECRET_COLLECTION_DEFAULT, "talix test secret", secret,
                                             nullptr, &error, "service", service, "username", username, nullptr);
    std::string message = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    return ok ? "" : (message.empty() ? "store failed" : message);
}

TEST(KeyringSession, StoresReadsAndClearsSecretsOnPrivateBus) {
    auto before = env_value("DBUS_SESSION_BUS_ADDRESS");
    {
        auto session = KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        const KeyringSession& keyring = **session;
        EXPECT_EQ(env_value("DBUS_SESSION_BUS_ADDRESS"), keyring.bus_address());
        EXPECT_NE(before, keyring.bus_address());

        ASSERT_EQ(store("talix-os", "ada", "first secret"), "");
        ASSERT_EQ(store("talix-os", "bob", "second secret"), "");
        // Storing again under the same attributes replaces the secret.
        ASSERT_EQ(store("talix-os", "ada", "replaced secret"), "");

        struct Case {
            const char* service;
            const char* username;
            std::optional<std::string> expected;
        };
        const Case cases[] = {
            {"talix-os", "ada", "replaced secret"},
            {"talix-os", "bob", "second secret"},
            {"talix-os", "carol", std::nullopt},
            {"other-service", "ada", std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.service) + "/" + c.username);
            Lookup found = lookup(c.service, c.username);
            EXPECT_EQ(found.error, "");
            EXPECT_EQ(found.secret, c.expected);
        }

        // The secrets went to the throwaway keyring on disk, under our HOME.
        EXPECT_TRUE(std::filesystem::exists(keyring.data_dir() / "keyrings" / "login.keyring"));

        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(login_schema(), nullptr, &error, "service", "talix-os",
                                                      "username", "ada", nullptr);
        ASSERT_EQ(error, nullptr) << error->message;
        EXPECT_TRUE(removed);
        EXPECT_EQ(lookup("talix-os", "ada").secret, std::nullopt);
        EXPECT_EQ(lookup("talix-os", "bob").secret, "second secret");
    }
    EXPECT_EQ(env_value("DBUS_SESSION_BUS_ADDRESS"), before);
}

TEST(KeyringSession, SecondSessionStartsEmptyAfterTheFirstIsGone) {
    {
        auto first = KeyringSession::start();
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_EQ(store("talix-os", "ada", "left behind"), "");
    }
    auto second = KeyringSession::start();
    ASSERT_TRUE(second.has_value()) << second.error();
    Lookup found = lookup("talix-os", "ada");
    EXPECT_EQ(found.error, "");
    EXPECT_EQ(found.secret, std::nullopt);
    ASSERT_EQ(store("talix-os", "ada", "fresh"), "");
    EXPECT_EQ(lookup("talix-os", "ada").secret, "fresh");
}

TEST(KeyringSession, OnlyOneSessionAtATime) {
    auto first = KeyringSession::start();
    ASSERT_TRUE(first.has_value()) << first.error();
    // Two daemons cannot both own the Secret Service name on one bus.
    auto second = KeyringSession::start();
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("another KeyringSession is active"), std::string::npos) << second.error();
    // The refused start left the first session's environment alone.
    EXPECT_EQ(env_value("DBUS_SESSION_BUS_ADDRESS"), (*first)->bus_address());
    ASSERT_EQ(store("talix-os", "ada", "still works"), "");
}

TEST(KeyringSession, StoppedDaemonMakesStoresFail) {
    auto session = KeyringSession::start();
    ASSERT_TRUE(session.has_value()) << session.error();
    (*session)->stop_keyring_daemon();
    // With no Secret Service on the bus a store must report an error, not
    // claim success.
    EXPECT_NE(store("talix-os", "ada", "nowhere to go"), "");
}

TEST(KeyringSession, ChildProcessesReachTheSameKeyring) {
    auto session = KeyringSession::start();
    ASSERT_TRUE(session.has_value()) << session.error();
    std::string username = "child-probe-" + std::to_string(::getpid());
    ASSERT_EQ(store("talix-os", username.c_str(), "shared"), "");
    // A child given child_environment() finds the item this process stored,
    // so it talks to the same private keyring.
    auto result = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                               "dict:string:string:service,talix-os,username," + username},
                              std::chrono::seconds(20), environment_with((*session)->child_environment()));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->output;
    EXPECT_NE(result->output.find("/org/freedesktop/secrets/collection/login/"), std::string::npos)
        << result->output;
}

}  // namespace
}  // namespace talix::test
