// What the private keyring holds, asked through a libsecret connection of
// the test's own rather than the code under test's.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstddef>

namespace talix::test {

// How many items of `service` the keyring holds, whatever their other
// attributes; a failed search is a test failure and counts 0.
inline std::size_t keyring_item_count(const char* service) {
    GError* error = nullptr;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service));
    GList* items = secret_service_search_sync(secret_service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    const std::size_t found = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return found;
}

}  // namespace talix::test
