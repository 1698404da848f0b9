// The table of keyring entry kinds against the program's own sources: every
// keyring service the sources name must be listed, so a new kind of secret
// cannot be added without Wipe everything and Remove user deleting it; and
// every listed service must be one the sources really use.
#include "app_wipe/keyring_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/build_tree.h"

namespace talix::app_wipe {
namespace keyring_entries_test {

namespace fs = std::filesystem;

// Product-prefixed names in the sources that are not keyring services.
const std::set<std::string> NOT_KEYRING_SERVICES = {
    "TALIX_OS_WORKSPACE_ROOT",   // an environment variable
    "TALIX_OS_TEST_GUARD_PORT",  // an environment variable
};

// Every product-prefixed service-like text literal in src/, with one file
// that names it; the table's own file is left out, so a service is only
// "used" when code outside the table names it.
std::map<std::string, std::string> service_literals() {
    const std::regex literal(R"re("(TALIX_OS_[A-Z0-9_]+|com\.corvantis\.zirivuv\.[a-z0-9.-]+)")re");
    std::map<std::string, std::string> found;
    const fs::path src = fs::path(talix::test::in_source_tree("src"));
    for (const auto& item : fs::recursive_directory_iterator(src)) {
        const fs::path& path = item.path();
        if (!item.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
        if (path == src / "app_wipe" / "keyring_entries.cpp") continue;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string content = text.str();
        for (std::sregex_iterator it(content.begin(), content.end(), literal), end; it != end; ++it)
            found.emplace((*it)[1].str(), fs::relative(path, src).string());
    }
    return found;
}

TEST(KeyringEntryKinds, ListEveryServiceTheSourcesWriteAndNoOther) {
    const auto literals = service_literals();
    ASSERT_FALSE(literals.empty());
    for (const auto& [service, file] : literals) {
        if (NOT_KEYRING_SERVICES.contains(service)) continue;
        SCOPED_TRACE(service + " named in " + file);
        EXPECT_TRUE(is_program_keyring_service(service))
            << "a keyring service the wipe and the user removal do not know: list it in keyring_entries.cpp";
    }
    std::set<std::string_view> listed;
    for (const KeyringEntryKind& kind : keyring_entry_kinds()) {
        SCOPED_TRACE(std::string(kind.service));
        EXPECT_TRUE(listed.insert(kind.service).second) << "listed twice";
        EXPECT_TRUE(literals.contains(std::string(kind.service))) << "listed but named nowhere else in src/";
        EXPECT_FALSE(kind.users.empty());
        EXPECT_FALSE(kind.words.empty()) << "a receipt could not name such an entry";
    }
    EXPECT_FALSE(is_program_keyring_service("org.example.other-program"));
    EXPECT_FALSE(is_program_keyring_service("TALIX_OS_WORKSPACE_ROOT"));
}

// A receipt names a kept key in words: which account's key, by the label
// of the user bound to it where there is one, never by the entry's name
// nor by the account's number (regression: "account 17").
TEST(KeyringEntryKinds, AKeptEntryIsNamedInWords) {
    const std::map<std::int64_t, std::string> labels = {{8, "bob@example.com"}};
    struct Case {
        const char* name;
        CredentialLocator locator;
        std::string words;
    };
    const Case cases[] = {
        {"a memory key of a labelled account", {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.8"},
         "The key to the protected memory of bob@example.com"},
        {"a memory key of an account no user names", {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.17"},
         "The key to the protected memory of another account"},
        {"a provider token key", {"TALIX_OS_PROVIDER_TOKEN_CIPHER", "account:8:provider-oauth"},
         "The key to the provider sign-ins of bob@example.com"},
        {"a memory key whose name holds no account id", {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.08"},
         "The key to the protected memory of another account"},
        {"an account id past 64 bits", {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.99999999999999999999"},
         "The key to the protected memory of another account"},
        {"the computer-wide reflex key", {"TALIX_OS_TYPESAFE_PEL", "user_api_key"}, "The Pel API key of the reflex gates"},
        {"a user's session", {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:user-0123456789abcdef"},
         "The user's account session"},
        {"another program's entry", {"org.example.other-program", "not-ours"}, "A keyring entry of another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyring_entry_words(c.locator, labels), c.words);
    }
}

}  // namespace keyring_entries_test
}  // namespace talix::app_wipe
