// Two accounts on one computer, each with its own knowledge, in the real
// window: each signs in through the form, sets up its provider (a loopback
// stand-in of the OpenAI API that answers with what it was sent), adds a
// folder of its own and asks the same question. The second account's
// Memory › Import lists none of the first's folders, and its answer is given
// none of the first's passages: its request holds only its own note and its
// sources name only its own file. Back in the first account, its folder is
// there, alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/knowledge_window.h"
#include "e2e/standin_window_test.h"
#include "support/file_text.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace knowledge_accounts_window_test {

namespace fs = std::filesystem;

class KnowledgeAccountsWindowTest : public knowledge_window::KnowledgeWindow<StandinWindowTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({
            .account_service = true,
            .handle = std::string(test::FIRST_PERSON.handle),
            .password = std::string(test::FIRST_PERSON.password),
            .serve = [this](talix::test::HttpExchange& exchange) { answer(exchange); },
        }));
        test::add_second_person(*m_accounts);
    }

    // The paths of the folders Memory › Import lists.
    std::vector<std::string> listed_folders() {
        auto opened = open_folders();
        EXPECT_TRUE(opened) << failure(opened.error());
        auto paths = texts(".knowledge-folder .knowledge-folder-path");
        EXPECT_TRUE(paths) << paths.error();
        return paths ? *paths : std::vector<std::string>{};
    }
};

TEST_F(KnowledgeAccountsWindowTest, EachAccountListsAndAnswersFromItsOwnKnowledgeOnly) {
    struct Person {
        const test::Person* who;
        fs::path folder;
        std::string file;
        std::string words;  // only this person's note holds them
    };
    const fs::path home = m_harness->root() / "home";
    const Person people[] = {
        {&test::FIRST_PERSON, home / "Ada-cabin", "ada-lake-house.md", "under the blue flowerpot"},
        {&test::SECOND_PERSON, home / "Bob-cabin", "bob-lake-house.md", "with the neighbour Olga"},
    };
    for (const Person& person : people)
        talix::test::write_file_text(person.folder / person.file,
                                     "# Lake house\n\nThe spare key is " + person.words + ".\n");

    for (const Person& person : people) {
        SCOPED_TRACE(std::string(person.who->handle));
        auto signed_in = sign_in_through_the_form(person.who->handle, person.who->password);
        ASSERT_TRUE(signed_in) << failure(signed_in.error());
        auto provider = set_up_openai_key(person.who->api_key);
        ASSERT_TRUE(provider) << failure(provider.error());
        // Nothing of the account before.
        EXPECT_EQ(listed_folders(), std::vector<std::string>{});
        auto added = add_folder_and_wait(person.folder, "1 file");
        ASSERT_TRUE(added) << failure(added.error());
        EXPECT_EQ(listed_folders(), std::vector<std::string>{person.folder.string()});

        auto on = answer_from_the_folder();
        ASSERT_TRUE(on) << failure(on.error());
        answer_from(person.words);
        ASSERT_NO_FATAL_FAILURE(ask("Where is the spare key of the lake house?"));
        for (const Person& other : people)
            if (&other != &person)
                EXPECT_EQ(sent().back().find(other.words), std::string::npos) << "another account's passage was sent";
        auto sources = newest_sources();
        ASSERT_TRUE(sources) << failure(sources.error());
        EXPECT_EQ(*sources, std::vector<std::string>{person.file});
        screenshot("knowledge-accounts-" + person.file);

        auto signed_out = sign_out_through_the_form();
        ASSERT_TRUE(signed_out) << failure(signed_out.error());
    }

    auto again = sign_in_through_the_form(test::FIRST_PERSON.handle, test::FIRST_PERSON.password);
    ASSERT_TRUE(again) << failure(again.error());
    EXPECT_EQ(listed_folders(), std::vector<std::string>{people[0].folder.string()});
}

}  // namespace knowledge_accounts_window_test
}  // namespace talix::e2e
