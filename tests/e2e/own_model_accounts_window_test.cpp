// Two accounts on one user, each with model files of its own, in the real
// window at 1280×800: each adds its file through the native dialog and puts
// it to use from its row; the other account lists none of it, and each,
// signed in again, finds its own file running as its choice. The program
// checks each file in its probe program and loads it with llama.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "e2e/file_dialog.h"
#include "e2e/standin_window_test.h"
#include "support/file_text.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace own_model_accounts_window_test {

class OwnModelAccountsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_for_two_people());
    }

    Result<void> shows(std::string_view css, std::string_view expected) {
        return wait_until(css, [&]() -> Result<bool> {
            auto shown = TRY(texts(css));
            return shown.size() == 1 && shown[0] == expected;
        });
    }

    // The account's own folder of choices: its added files and active model.
    std::filesystem::path choices(std::int64_t account) const {
        return *m_harness->workspace_root() / "local-models" / "accounts" / ("account." + std::to_string(account));
    }

    static std::string id_of(const std::filesystem::path& file) {
        return "file-" + crypto::sha256_hex(file.string()).substr(0, 16);
    }
    static std::string row_of(const std::filesystem::path& file) { return "[data-model=\"" + id_of(file) + "\"]"; }
};

TEST_F(OwnModelAccountsWindowTest, EachAccountAddsAndRunsItsOwnModelFileAndSeesNoneOfTheOthers) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const struct {
        const test::Person* person;
        std::filesystem::path file;
        std::uint32_t seed;
    } people[] = {
        {&test::FIRST_PERSON, m_harness->root() / "ada-models" / "ada.gguf", 5},
        {&test::SECOND_PERSON, m_harness->root() / "bob-models" / "bob.gguf", 7},
    };
    for (const auto& row : people) {
        std::filesystem::create_directories(row.file.parent_path());
        talix::test::Lfm2Options options;
        options.seed = row.seed;
        ASSERT_TRUE(talix::test::write_lfm2_gguf(row.file, options).has_value());
    }

    for (std::size_t i = 0; i < std::size(people); ++i) {
        const auto& row = people[i];
        const auto& other = people[1 - i];
        SCOPED_TRACE(std::string(row.person->handle));
        auto signed_in = sign_in_through_the_form(row.person->handle, row.person->password);
        ASSERT_TRUE(signed_in) << failure(signed_in.error());
        ASSERT_TRUE(click("#nav-providers"));
        ASSERT_TRUE(click("#local-model-add-file:not([disabled])"));
        auto chosen = choose_file_in_dialog(m_harness->environment(), "Add a model file", row.file);
        ASSERT_TRUE(chosen) << failure(chosen.error());
        auto listed = shows(row_of(row.file) + " .local-model-status-message",
                            "Used from " + row.file.string() + "; not the active local model.");
        ASSERT_TRUE(listed) << failure(listed.error());
        auto others = texts(row_of(other.file));
        ASSERT_TRUE(others) << others.error();
        EXPECT_TRUE(others->empty()) << "the other account's file is listed";

        ASSERT_TRUE(click(row_of(row.file) + " .local-model-select:not([disabled])"));
        auto running = element(row_of(row.file) + " .local-model-state[data-active=\"true\"]");
        ASSERT_TRUE(running) << failure(running.error());
        screenshot("own-model-of-" + std::string(row.person->handle));
        EXPECT_EQ(talix::test::file_text(choices(row.person->account_id) / "active-model"), id_of(row.file));
        auto out = sign_out_through_the_form();
        ASSERT_TRUE(out) << failure(out.error());
    }

    // Each signed in again: its own file, still its running choice, and
    // nothing of the other's.
    for (std::size_t i = 0; i < std::size(people); ++i) {
        const auto& row = people[i];
        const auto& other = people[1 - i];
        SCOPED_TRACE(std::string(row.person->handle) + " again");
        auto again = sign_in_through_the_form(row.person->handle, row.person->password);
        ASSERT_TRUE(again) << failure(again.error());
        ASSERT_TRUE(click("#nav-providers"));
        auto own = element(row_of(row.file) + " .local-model-state[data-active=\"true\"]");
        ASSERT_TRUE(own) << failure(own.error());
        auto others = texts(row_of(other.file));
        ASSERT_TRUE(others) << others.error();
        EXPECT_TRUE(others->empty()) << "the other account's file is listed";
        const auto list = talix::test::file_text(choices(row.person->account_id) / "added-models.json");
        EXPECT_NE(list.find(row.file.string()), std::string::npos);
        EXPECT_EQ(list.find(other.file.string()), std::string::npos);
        auto out = sign_out_through_the_form();
        ASSERT_TRUE(out) << failure(out.error());
    }
}

}  // namespace own_model_accounts_window_test
}  // namespace talix::e2e
