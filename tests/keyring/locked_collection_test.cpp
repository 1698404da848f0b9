// A locked login collection while its unlock prompt waits for a person who
// does not answer: the real gnome-keyring on the private bus, with the
// desktop's prompter stood in for by a connection that owns its bus name,
// counts the prompts it is asked to show and never answers one. Reads of
// items elsewhere go on meanwhile, a caller of the locked item waits at
// most its limit and says why, and a second caller joins the one prompt.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "keyring_fixture.h"
#include "support/silent_prompter.h"

namespace talix::keyring::test {
namespace locked_collection_test {

using talix::test::SilentPrompter;

using namespace std::chrono_literals;

const std::string SERVICE = "TALIX_OS_TEST_LOCKED";

// Plants an item in gnome-keyring's session collection, which stays unlocked
// when the login collection is locked.
void plant_in_session_collection(const std::string& user, const std::string& secret) {
    SecretService* secret_service = open_service();
    ASSERT_NE(secret_service, nullptr);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(secret_service, SECRET_COLLECTION_SESSION,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(collection, nullptr) << "gnome-keyring has no session collection";
    GHashTable* attributes = lookup(SERVICE, user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "planted by test", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    g_object_unref(secret_service);
    ASSERT_EQ(error, nullptr) << error->message;
    g_object_unref(item);
}

void lock_login_collection() {
    SecretService* service = open_service();
    ASSERT_NE(service, nullptr);
    GError* error = nullptr;
    SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(login, nullptr);
    GList* targets = g_list_append(nullptr, login);
    EXPECT_EQ(secret_service_lock_sync(service, targets, nullptr, nullptr, &error), 1);
    g_list_free(targets);
    g_object_unref(login);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
}

template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

// Regression: the read that opened the unlock prompt held the store's one
// mutex (and the migration lock) while the prompt waited, so every other
// keyring read of the program waited for the person without a limit, and
// each further reader of a locked item opened a prompt of its own after it.
TEST_F(KeyringTest, LockedItemWaitsForTheOnePromptWhileOtherReadsGoOn) {
    const std::string unanswered =
        "Couldn't access platform storage: the keyring is locked and its unlock prompt has not been answered; "
        "unlock it in the desktop's prompt, then try again";
    auto store = secret_service_store_waiting(300ms);
    auto in_login = entry_with(SERVICE, "in-login", store, system_kernel_keyring());
    ASSERT_TRUE(in_login.set_password("login secret").has_value());
    plant_in_session_collection("in-session", "session secret");
    lock_login_collection();
    auto prompter = std::make_unique<SilentPrompter>(m_keyring->bus_address());

    // The first reader opens the prompt and gives up at its limit; the
    // prompt stays open.
    auto first = in_login.get_password();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), CredentialErrorKind::NoStorageAccess);
    EXPECT_EQ(first.error().text(), unanswered);
    ASSERT_TRUE(eventually([&] { return prompter->prompts_begun() >= 1; })) << "no prompt was begun";

    // While it is open, what needs no unlock answers, through the same store.
    struct Case {
        const char* name;
        std::function<CredentialResult<std::string>()> run;
        std::string expected;
    };
    auto in_session = entry_with(SERVICE, "in-session", store, system_kernel_keyring());
    auto missing = entry_with(SERVICE, "nowhere", store, system_kernel_keyring());
    const Case meanwhile[] = {
        {"read of an item in an unlocked collection",
         [&]() -> CredentialResult<std::string> {
             auto read = in_session.get_password();
             if (!read) return fail(read.error());
             return std::string(read->reveal());
         },
         "session secret"},
        {"presence of that item",
         [&]() -> CredentialResult<std::string> {
             auto present = presence_read_only(SERVICE, "in-session", *store, system_kernel_keyring());
             if (!present) return fail(present.error());
             return std::string(*present ? "present" : "absent");
         },
         "present"},
        {"read of a credential that is nowhere",
         [&]() -> CredentialResult<std::string> {
             auto read = missing.get_password();
             if (!read) return std::string(read.error().text());
             return std::string("found");
         },
         no_entry_text()},
    };
    for (const auto& c : meanwhile) {
        SCOPED_TRACE(c.name);
        auto answer = c.run();
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(*answer, c.expected);
    }

    // A second reader, and a writer, of the locked item join the open
    // prompt: no second prompt, the same words at their limit.
    auto again = entry_with(SERVICE, "in-login", store, system_kernel_keyring()).get_password();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), unanswered);
    auto written = in_login.set_password("changed while locked");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), unanswered);
    EXPECT_EQ(prompter->prompts_begun(), 1);

    // The prompter goes (as a prompt the user dismisses): the open prompt
    // ends unanswered, and the next reader is told at once that the keyring
    // stayed locked instead of waiting.
    prompter.reset();
    std::optional<CredentialStoreError> after;
    ASSERT_TRUE(eventually([&] {
        auto read = in_login.get_password();
        if (read.has_value()) return true;
        after = read.error();
        return read.error().text() != unanswered;
    }));
    ASSERT_TRUE(after.has_value()) << "the locked item was read";
    EXPECT_EQ(after->kind(), CredentialErrorKind::NoStorageAccess);
    EXPECT_EQ(after->text(), "Couldn't access platform storage: the keyring stayed locked; unlock it when the desktop "
                             "asks, then try again");
}

// A keyring locked between a read and the write over it: the write says the
// item is locked, with and without its read-back; a replace over what was
// read waits for the one prompt instead and says it was not answered.
TEST_F(KeyringTest, AWriteAfterAReadOfAnItemLockedSinceSaysSo) {
    const std::string secret = "written while locked";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    auto store = secret_service_store_waiting(300ms);
    auto in_login = entry_with(SERVICE, "locked-since", store, system_kernel_keyring());
    ASSERT_TRUE(in_login.set_password("read before").has_value());
    auto read = in_login.get_password();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    lock_login_collection();
    auto prompter = std::make_unique<SilentPrompter>(m_keyring->bus_address());

    const std::string locked = CredentialStoreError::no_storage_access("the keyring item is locked").text();
    auto read_back = store->write_and_read_back(SERVICE, "locked-since", bytes);
    ASSERT_FALSE(read_back.has_value());
    EXPECT_EQ(read_back.error().text(), locked);
    auto written = store->write(SERVICE, "locked-since", bytes);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), locked);
    auto replaced = in_login.replace_password(read->reveal(), secret);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().kind(), CredentialErrorKind::NoStorageAccess);
    EXPECT_EQ(replaced.error().text(),
              "Couldn't access platform storage: the keyring is locked and its unlock prompt has not been "
              "answered; unlock it in the desktop's prompt, then try again");
}

}  // namespace locked_collection_test
}  // namespace talix::keyring::test
