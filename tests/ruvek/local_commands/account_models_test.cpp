// The local model choices of each account: the model files an account added
// and the model it runs, through the real dispatcher on an initialised
// workspace with a private gnome-keyring, with the accounts signed in and
// out as a sign-in leaves the authority rows. Two accounts on one user, the
// same account on two users, a signed-out window, and the one list an
// earlier version kept for the whole workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "ruvek/local_commands/account_models.h"
#include "ruvek/local_commands/local_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/gguf_header.h"
#include "ruvek/local_model/local_model.h"
#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/signed_in_commands.h"
#include "support/workspace_sign_in.h"
#include "workspace/database.h"

namespace talix::ruvek::local_commands {
namespace account_models_test {

namespace fs = std::filesystem;
namespace lm = local_model;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class AccountModels : public test::SignedInCommandSuite {
protected:
    static void SetUpTestSuite() {
        test::SignedInCommandSuite::SetUpTestSuite();
        ASSERT_TRUE(test::keep_engine_on_two_cpus());
        local_engine::set_model_probe_program(test::in_build_tree("lib/talix-os/talix-model-probe"));
    }

    void SetUp() override {
        m_env.set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        open_workspace("account-models", 7);
        if (HasFatalFailure() || IsSkipped()) return;
        auto files = test::TempDir::create("own-files");
        ASSERT_TRUE(files) << files.error();
        m_files.emplace(std::move(*files));
        install_account_model_choice();
        start_dispatcher({command_table()});
    }
    void TearDown() override {
        test::SignedInCommandSuite::TearDown();
        lm::set_model_owner_lookup({});
        local_engine::LocalEngine::release_shared();
    }

    fs::path model_file(const std::string& name, std::uint32_t seed) {
        test::Lfm2Options options;
        options.seed = seed;
        options.context_length = 2048;
        const auto path = m_files->path() / name;
        EXPECT_TRUE(test::write_lfm2_gguf(path, options));
        return fs::canonical(path);
    }
    test::CommandAnswer input_call(const std::string& command, json::Value input) {
        json::Value arguments;
        arguments["input"] = std::move(input);
        return call(command, arguments);
    }
    test::CommandAnswer add(const fs::path& path) { return input_call("add_local_model_file", {{"path", path.string()}}); }
    test::CommandAnswer select(const std::string& id) { return input_call("select_local_model", {{"modelId", id}}); }
    test::CommandAnswer remove(const std::string& id) { return input_call("remove_local_model", {{"modelId", id}}); }
    // The ids of the added rows the status lists, and the active model's id.
    std::pair<std::vector<std::string>, std::string> listed() {
        const auto status = call("local_model_status");
        EXPECT_TRUE(status.ok) << status.error();
        std::vector<std::string> ids;
        for (const auto& row : status.value["models"])
            if (row["source"] == "added") ids.push_back(row["id"].get<std::string>());
        const auto& active = status.value["activeModelId"];
        return {ids, active.is_string() ? active.get<std::string>() : std::string()};
    }
    fs::path account_folder(const std::string& ref) const {
        return lm::model_dir(m_root) / lm::ACCOUNT_CHOICES_FOLDER / ref;
    }

    std::optional<test::TempDir> m_files;
};

// Regression: a second account signed in on the same user listed the first
// one's files with their paths, could take them off the first one's list and
// could make one of them her active model.
TEST_F(AccountModels, EachAccountOfAUserListsRemovesAndRunsOnlyItsOwnFiles) {
    const auto mine = model_file("ada.gguf", 21);
    const auto theirs = model_file("bob.gguf", 22);
    const auto mine_id = lm::added_model_id(mine.string());
    const auto theirs_id = lm::added_model_id(theirs.string());
    ASSERT_TRUE(add(mine).ok);
    ASSERT_TRUE(select(mine_id).ok);
    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{mine_id}, mine_id}));

    sign_in(8);
    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{}, ""}));
    const struct Case {
        const char* name;
        test::CommandAnswer answer;
    } refusals[] = {
        {"remove the first account's file", remove(mine_id)},
        {"run the first account's file", select(mine_id)},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.answer.ok);
        EXPECT_EQ(c.answer.error(), "That local model is not in the list.");
    }
    // The engine offered for the second account's chat is none of the first's.
    auto engine = local_engine::shared(m_root);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "No built-in local model is installed. Download it from provider setup first.");
    ASSERT_TRUE(add(theirs).ok);
    EXPECT_EQ(listed().first, std::vector<std::string>{theirs_id});

    sign_in(7);
    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{mine_id}, mine_id}))
        << "the first account's list and choice are as it left them";
    for (const std::string ref : {"account.7", "account.8"}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(mode_of(account_folder(ref)), 0700u);
        EXPECT_EQ(mode_of(account_folder(ref) / lm::ADDED_MODELS_FILE), 0600u);
    }
    EXPECT_EQ(mode_of(lm::model_dir(m_root) / lm::ACCOUNT_CHOICES_FOLDER), 0700u);
    EXPECT_EQ(test::file_text(account_folder("account.7") / lm::ACTIVE_MODEL_FILE), mine_id);
    EXPECT_FALSE(fs::exists(account_folder("account.8") / lm::ACTIVE_MODEL_FILE));
    EXPECT_FALSE(fs::exists(lm::model_dir(m_root) / lm::ADDED_MODELS_FILE)) << "nothing is kept for every account";

    // Signed out, nothing is listed, and nothing can be added or chosen.
    sign_out();
    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{}, ""}));
    for (const auto& answer : {add(mine), select(mine_id), remove(mine_id)}) {
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), "Sign in to choose the local models of your account.");
    }
}

// The same account on two users of the computer: each user's workspace keeps
// its own list, as it keeps its own chats.
TEST_F(AccountModels, TheSameAccountOnTwoUsersKeepsAListInEach) {
    const auto mine = model_file("ada.gguf", 21);
    ASSERT_TRUE(add(mine).ok);
    const fs::path first_root = m_root;

    const fs::path second_root = m_dir->path() / "second-user";
    ASSERT_TRUE(workspace::initialize_workspace_at(second_root));
    {
        auto db = workspace::open_database(second_root);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(test::sign_in_workspace_account(*db, 7));
    }
    m_env.set("TALIX_OS_WORKSPACE_ROOT", second_root.string());
    EXPECT_TRUE(listed().first.empty());
    auto crossed = remove(lm::added_model_id(mine.string()));
    ASSERT_FALSE(crossed.ok);
    EXPECT_EQ(crossed.error(), "That local model is not in the list.");

    m_env.set("TALIX_OS_WORKSPACE_ROOT", first_root.string());
    EXPECT_EQ(listed().first, std::vector<std::string>{lm::added_model_id(mine.string())});
}

// The one list and choice an earlier version kept for the whole workspace
// become the first signed-in account's, each file as it was written; a copy
// cut short by a stop is cleared, and other accounts start with none.
TEST_F(AccountModels, TheListKeptForTheWholeWorkspaceBecomesTheFirstAccountsOwn) {
    const auto mine = model_file("ada.gguf", 21);
    lm::AddedModel record{lm::added_model_id(mine.string()), "Ada's", mine.string(), fs::file_size(mine), 2048,
                          "lfm2"};
    const auto list_text = lm::added_models_json({record});
    const fs::path models = lm::model_dir(m_root);
    ASSERT_TRUE(files::ensure_private_dir(models / "accounts.moving-0011223344556677" / "account.7"));
    ASSERT_TRUE(files::atomic_write(models / lm::ADDED_MODELS_FILE, list_text, 0600));
    ASSERT_TRUE(files::atomic_write(models / lm::ACTIVE_MODEL_FILE, record.id, 0600));

    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{record.id}, record.id}));
    EXPECT_EQ(test::file_text(account_folder("account.7") / lm::ADDED_MODELS_FILE), list_text);
    EXPECT_EQ(test::file_text(account_folder("account.7") / lm::ACTIVE_MODEL_FILE), record.id);
    EXPECT_FALSE(fs::exists(models / lm::ADDED_MODELS_FILE));
    EXPECT_FALSE(fs::exists(models / lm::ACTIVE_MODEL_FILE));
    EXPECT_FALSE(fs::exists(models / "accounts.moving-0011223344556677")) << "a copy cut short was left";
    auto engine = local_engine::shared(m_root);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->model_id(), record.id);
    engine->reset();
    // Written before the list kept header digests: that load was checked in
    // the probe program first, and the record now keeps the file's header.
    auto kept = record;
    kept.header_sha256 = lm::read_gguf_header_file(mine).value().header_sha256;
    kept.modified_ns = lm::added_models_in(account_folder("account.7")).at(0).modified_ns;
    EXPECT_NE(kept.modified_ns, 0u);
    EXPECT_EQ(test::file_text(account_folder("account.7") / lm::ADDED_MODELS_FILE), lm::added_models_json({kept}));

    sign_in(8);
    EXPECT_EQ(listed(), (std::pair<std::vector<std::string>, std::string>{{}, ""}));
}

}  // namespace account_models_test
}  // namespace talix::ruvek::local_commands
