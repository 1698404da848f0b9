// Fixture for credential store tests: a private gnome-keyring on a private
// bus (KeyringSession) and a fresh anonymous kernel session keyring per test,
// plus independent ways to plant and inspect credentials in both stores
// (libsecret directly and the keyctl program), and store doubles that inject
// the faults a real keyring will not produce on demand. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <keyutils.h>
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyring/credential_store.h"
#include "support/child_process.h"
#include "support/keyring_session.h"

namespace talix::keyring::test {

// One Secret Service item as another client sees it.
struct StoredItem {
    std::string secret;
    std::map<std::string, std::string> attributes;
};

inline std::string legacy_description(const std::string& service, const std::string& user) {
    return "keyring:" + user + "@" + service;
}

inline SecretService* open_service() {
    GError* error = nullptr;
    // A fresh connection each time, never libsecret's shared one, so the
    // checks do not depend on the code under test.
    auto* service = static_cast<SecretService*>(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (error != nullptr) {
        ADD_FAILURE() << "open Secret Service: " << error->message;
        g_error_free(error);
    }
    return service;
}

inline GHashTable* lookup(const std::string& service, const std::string& user) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    return table;
}

// Every item matching (service, user), with secrets and attributes.
inline std::vector<StoredItem> stored_items(const std::string& service, const std::string& user) {
    std::vector<StoredItem> out;
    SecretService* secret_service = open_service();
    if (secret_service == nullptr) return out;
    GHashTable* attributes = lookup(service, user);
    GError* error = nullptr;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(secret_service, nullptr, attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) {
        ADD_FAILURE() << "search: " << error->message;
        g_error_free(error);
    }
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        StoredItem stored;
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            stored.secret.assign(bytes, length);
            secret_value_unref(value);
        } else {
            ADD_FAILURE() << "item without a loaded secret";
        }
        GHashTable* item_attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, item_attributes);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            stored.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        }
        g_hash_table_unref(item_attributes);
        out.push_back(std::move(stored));
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(secret_service);
    return out;
}

inline std::vector<std::string> stored_secrets(const std::string& service, const std::string& user) {
    std::vector<std::string> out;
    for (auto& item : stored_items(service, user)) out.push_back(std::move(item.secret));
    return out;
}

// Adds an item to the default collection even when one already matches, the
// way a second client without replace semantics would.
inline void plant_item(const std::string& service, const std::string& user, const std::string& secret) {
    SecretService* secret_service = open_service();
    ASSERT_NE(secret_service, nullptr);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(secret_service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(collection, nullptr);
    GHashTable* attributes = lookup(service, user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "planted by test", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    g_object_unref(secret_service);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(item, nullptr);
    g_object_unref(item);
}

// Deletes every item matching (service, user) through a connection of its
// own, the way another client would.
inline void delete_items(const std::string& service, const std::string& user) {
    SecretService* secret_service = open_service();
    ASSERT_NE(secret_service, nullptr);
    GHashTable* attributes = lookup(service, user);
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(secret_service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    for (GList* node = items; node != nullptr && error == nullptr; node = node->next)
        secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &error);
    g_list_free_full(items, g_object_unref);
    g_object_unref(secret_service);
    ASSERT_EQ(error, nullptr) << error->message;
}

// Adds a "user" key to this test's session keyring with the keyctl program.
inline void plant_legacy(const std::string& service, const std::string& user, const std::string& secret) {
    auto added = talix::test::run_command({"keyctl", "padd", "user", legacy_description(service, user), "@s"},
                                          std::chrono::seconds(20), std::nullopt, secret);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_EQ(added->exit_code, 0) << added->output;
}

// The legacy key's payload as keyctl reads it, or none when there is no key.
inline std::optional<std::string> legacy_secret(const std::string& service, const std::string& user) {
    auto found = talix::test::run_command({"keyctl", "search", "@s", "user", legacy_description(service, user)},
                                          std::chrono::seconds(20));
    if (!found.has_value()) {
        ADD_FAILURE() << found.error();
        return std::nullopt;
    }
    if (found->exit_code != 0) {
        // An invalidated key stays linked to the keyring until the kernel's
        // key garbage collector (a work queue item) unlinks it; until then a
        // search skips it and reports "Key has been revoked" (EKEYREVOKED)
        // instead of "Required key not available" (ENOKEY). Either way no
        // reader can get the key any more, which is what callers check.
        // On a loaded machine the collector often runs after our keyctl
        // child, so both answers must count as "no key".
        const bool absent = found->output.find("Required key not available") != std::string::npos ||
                            found->output.find("Key has been revoked") != std::string::npos;
        EXPECT_TRUE(absent) << found->output;
        return std::nullopt;
    }
    std::string id = found->output.substr(0, found->output.find('\n'));
    auto payload = talix::test::run_command({"keyctl", "pipe", id}, std::chrono::seconds(20));
    if (!payload.has_value() || payload->exit_code != 0) {
        ADD_FAILURE() << "keyctl pipe " << id << " failed";
        return std::nullopt;
    }
    return payload->output;
}

// Kernel key store that answers every call with one errno.
class FailingKernelKeyring final : public KernelKeyring {
public:
    explicit FailingKernelKeyring(int error) : m_error(error) {}
    std::expected<std::int32_t, int> search(const std::string&) override { return std::unexpected(m_error); }
    std::expected<SecretBuffer, int> read(std::int32_t) override { return std::unexpected(m_error); }
    std::expected<void, int> invalidate(std::int32_t) override { return std::unexpected(m_error); }

private:
    int m_error;
};

// The real kernel key store, except that removing a key fails.
class UndeletableKernelKeyring final : public KernelKeyring {
public:
    explicit UndeletableKernelKeyring(int error) : m_error(error) {}
    std::expected<std::int32_t, int> search(const std::string& description) override {
        return system_kernel_keyring()->search(description);
    }
    std::expected<SecretBuffer, int> read(std::int32_t key) override { return system_kernel_keyring()->read(key); }
    std::expected<void, int> invalidate(std::int32_t) override { return std::unexpected(m_error); }

private:
    int m_error;
};

// The real Secret Service with faults switched on by the test.
class FaultySecretStore final : public SecretStore {
public:
    // The first read after the next write returns other bytes than stored.
    bool corrupt_next_read_back = false;
    // remove() fails with this error instead of removing.
    std::optional<CredentialStoreError> remove_error;
    // write() throws, as a holder of the migration lock that ends abnormally.
    bool throw_on_write = false;

    CredentialResult<void> connect(std::chrono::milliseconds limit) override { return m_real->connect(limit); }

    CredentialResult<SecretBuffer> read(std::string_view service, std::string_view user) override {
        auto bytes = m_real->read(service, user);
        if (bytes && m_read_back_pending) {
            m_read_back_pending = false;
            SecretBuffer altered(bytes->size() + 1);
            auto out = altered.mutable_bytes();
            std::copy(bytes->reveal().begin(), bytes->reveal().end(), out.begin());
            out.back() = '!';
            return altered;
        }
        return bytes;
    }

    CredentialResult<void> write(std::string_view service, std::string_view user,
                                 std::span<const std::uint8_t> secret) override {
        if (throw_on_write) throw std::runtime_error("store double failed while writing");
        if (corrupt_next_read_back) {
            corrupt_next_read_back = false;
            m_read_back_pending = true;
        }
        return m_real->write(service, user, secret);
    }

    CredentialResult<void> remove(std::string_view service, std::string_view user) override {
        if (remove_error) return std::unexpected(*remove_error);
        return m_real->remove(service, user);
    }

private:
    std::shared_ptr<SecretStore> m_real = secret_service_store();
    bool m_read_back_pending = false;
};

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new anonymous session keyring: keys planted here (and by keyctl
        // children, which inherit it) are private to this test.
        ASSERT_GE(keyctl_join_session_keyring(nullptr), 0) << "keyctl_join_session_keyring failed";
        auto session = talix::test::KeyringSession::start();
        ASSERT_TRUE(session.has_value()) << session.error();
        m_keyring = std::move(*session);
    }

    static linux::Entry entry(const std::string& service, const std::string& user) {
        auto made = linux::Entry::create(service, user);
        if (!made) throw std::runtime_error("Entry::create failed: " + made.error().text());
        return std::move(*made);
    }

    static linux::Entry entry_with(const std::string& service, const std::string& user,
                                   std::shared_ptr<SecretStore> primary, std::shared_ptr<KernelKeyring> legacy) {
        auto made = linux::Entry::create_with(service, user, std::move(primary), std::move(legacy));
        if (!made) throw std::runtime_error("Entry::create_with failed: " + made.error().text());
        return std::move(*made);
    }

    std::unique_ptr<talix::test::KeyringSession> m_keyring;
};

inline const std::string& no_entry_text() {
    static const std::string text = CredentialStoreError::no_entry().text();
    return text;
}

inline const std::string& store_failure_text() {
    static const std::string text = CredentialStoreError::store_failure().text();
    return text;
}

}  // namespace talix::keyring::test
