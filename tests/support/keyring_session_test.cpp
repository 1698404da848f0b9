// KeyringSession: a real Secret Service on a private bus, never the user's.
#include "support/keyring_session.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace talix::test {
namespace keyring_session_test {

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

// Every item of the one Secret Service, in any collection, as another
// client sees it (a connection of its own, not libsecret's shared one).
std::vector<std::string> every_item_label() {
    std::vector<std::string> labels;
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS,
                                                      nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << "open Secret Service: " << (error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        return labels;
    }
    GList* collections = secret_service_get_collections(service);
    for (GList* c = collections; c != nullptr; c = c->next) {
        GList* items = secret_collection_get_items(SECRET_COLLECTION(c->data));
        for (GList* i = items; i != nullptr; i = i->next) {
            gchar* label = secret_item_get_label(SECRET_ITEM(i->data));
            labels.emplace_back(label != nullptr ? label : "");
            g_free(label);
        }
        g_list_free_full(items, g_object_unref);
    }
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    return labels;
}

std::string store_in(const char* collection, const char* username, const char* secret) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(login_schema(), collection, "left behind", secret, nullptr, &error,
                                             "service", "talix-os", "username", username, nullptr);
    std::string message = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    return ok ? "" : (message.empty() ? "store failed" : message);
}

// One process's sessions share a daemon; what a session leaves behind (in
// the keyring or in the folders its children see as HOME) is gone when the
// next begins.
TEST(KeyringSession, ASharedDaemonIsEmptyBeforeTheNextSession) {
    struct Case {
        const char* name;
        std::function<std::string(KeyringSession&)> leave;
        bool leaves_items = true;
    };
    const Case cases[] = {
        {"an item in the login collection",
         [](KeyringSession&) { return store_in(SECRET_COLLECTION_DEFAULT, "ada", "login secret"); }},
        {"an item in the in-memory session collection",
         [](KeyringSession&) { return store_in(SECRET_COLLECTION_SESSION, "bob", "session secret"); }},
        {"items in both",
         [](KeyringSession&) {
             std::string error = store_in(SECRET_COLLECTION_DEFAULT, "carol", "one");
             return error.empty() ? store_in(SECRET_COLLECTION_SESSION, "carol", "two") : error;
         }},
        {"a file in HOME and the XDG folders",
         [](KeyringSession& keyring) {
             std::error_code ec;
             std::filesystem::create_directories(keyring.home() / ".local/share/talix-os", ec);
             if (ec) return ec.message();
             for (const auto& file : {keyring.home() / ".local/share/talix-os/talix.db",
                                      keyring.data_dir() / "left-behind.txt"}) {
                 std::ofstream out(file);
                 out << "left behind";
                 if (!out) return "could not write " + file.string();
             }
             return std::string();
         },
         false},
    };
    int daemon = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto session = KeyringSession::start();
            ASSERT_TRUE(session.has_value()) << session.error();
            if (daemon != 0) {
                EXPECT_TRUE((*session)->reused());
                EXPECT_EQ((*session)->keyring_pid(), daemon);
            }
            daemon = (*session)->keyring_pid();
            ASSERT_EQ(c.leave(**session), "");
            EXPECT_EQ(every_item_label().empty(), !c.leaves_items);
        }
        auto next = KeyringSession::start();
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_TRUE((*next)->reused());
        EXPECT_EQ((*next)->keyring_pid(), daemon);
        EXPECT_EQ(every_item_label(), std::vector<std::string>{});
        EXPECT_EQ(lookup("talix-os", "ada").secret, std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty((*next)->home()));
        EXPECT_FALSE(std::filesystem::exists((*next)->data_dir() / "left-behind.txt"));
        // The emptied keyring still takes and gives secrets.
        ASSERT_EQ(store("talix-os", "ada", "next test's"), "");
        EXPECT_EQ(lookup("talix-os", "ada").secret, "next test's");
    }
}

// A daemon that cannot be proven as new (here its login collection was
// locked), a stopped daemon, and start_fresh() each give a new daemon.
TEST(KeyringSession, ANewDaemonWhereTheSharedOneCannotServe) {
    struct Case {
        const char* name;
        std::function<Result<std::unique_ptr<KeyringSession>>(KeyringSession&)> then;
    };
    const Case cases[] = {
        {"locked",
         [](KeyringSession&) {
             GError* error = nullptr;
             SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
             if (service == nullptr) {
                 ADD_FAILURE() << (error != nullptr ? error->message : "no service");
                 if (error != nullptr) g_error_free(error);
             } else {
                 GList* all = secret_service_get_collections(service);
                 EXPECT_GT(secret_service_lock_sync(service, all, nullptr, nullptr, &error), 0);
                 if (error != nullptr) {
                     ADD_FAILURE() << error->message;
                     g_error_free(error);
                 }
                 g_list_free_full(all, g_object_unref);
                 g_object_unref(service);
             }
             return Result<std::unique_ptr<KeyringSession>>(nullptr);
         }},
        {"stopped",
         [](KeyringSession& keyring) {
             keyring.stop_keyring_daemon();
             return Result<std::unique_ptr<KeyringSession>>(nullptr);
         }},
        {"fresh asked for", [](KeyringSession&) { return Result<std::unique_ptr<KeyringSession>>(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int daemon = 0;
        {
            auto session = KeyringSession::start();
            ASSERT_TRUE(session.has_value()) << session.error();
            daemon = (*session)->keyring_pid();
            ASSERT_EQ(store("talix-os", "ada", "first daemon's"), "");
            ASSERT_TRUE(c.then(**session));
        }
        auto next = std::string_view(c.name) == "fresh asked for" ? KeyringSession::start_fresh()
                                                                   : KeyringSession::start();
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_FALSE((*next)->reused());
        EXPECT_NE((*next)->keyring_pid(), daemon);
        EXPECT_EQ(lookup("talix-os", "ada").secret, std::nullopt);
        ASSERT_EQ(store("talix-os", "ada", "new daemon's"), "");
        EXPECT_EQ(lookup("talix-os", "ada").secret, "new daemon's");
    }
}

// A bus without a keyring after a session: the kept daemon is gone too.
TEST(KeyringSession, AnEmptyBusAfterASessionHasNoSecretService) {
    {
        auto session = KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        ASSERT_EQ(store("talix-os", "ada", "kept daemon's"), "");
    }
    auto bus = EmptySessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    EXPECT_NE(store("talix-os", "ada", "nowhere to go"), "");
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

}  // namespace keyring_session_test
}  // namespace talix::test
