// Entries of the private keyring named by (service, user), written and read
// through the program's own credential store.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "keyring/credential_store.h"

namespace talix::test {

using KeyringLocator = std::pair<std::string, std::string>;

// Writes `secret` under `locator`, by default "secret of <user>"; a refused
// write is a test failure.
inline void put_keyring_entry(const KeyringLocator& locator, std::optional<std::string> secret = std::nullopt) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    ASSERT_TRUE(entry) << entry.error().text();
    auto written = entry->set_password(secret ? *secret : "secret of " + locator.second);
    ASSERT_TRUE(written) << written.error().text();
}

// Whether the keyring holds `locator`, read with the keyring unlocked; a
// read refused for any reason but a missing entry is a test failure.
inline bool in_keyring(const KeyringLocator& locator) {
    auto entry = keyring::linux::Entry::create(locator.first, locator.second);
    if (!entry) return false;
    auto read = entry->get_password();
    if (!read) {
        EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
    }
    return read.has_value();
}

}  // namespace talix::test
