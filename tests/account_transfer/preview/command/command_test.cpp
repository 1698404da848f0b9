// The preview command through the real dispatcher, as the interface calls
// it: workspaces made by the workspace's own initialisation with an account
// signed in, named by TALIX_OS_WORKSPACE_ROOT or found through the local
// profile registry, and the sentences of every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "account_transfer/preview/command/command.h"
#include "account_transfer/preview/paths.h"
#include "account_transfer/preview/roots.h"
#include "crypto/sha256.h"
#include "memory/ledger/store.h"
#include "providers/provider_credential_recovery.h"
#include "support/signed_in_commands.h"
#include "support/workspace_sign_in.h"
#include "user_profiles/registry.h"
#include "workspace/database.h"
#include "support/file_text.h"

namespace talix::account_transfer::preview {
namespace command_test {

namespace fs = std::filesystem;

std::map<std::string, std::string> sums_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().lexically_relative(root).string()] =
            crypto::sha256_hex(::talix::test::stream_text(in));
    }
    return out;
}

class PreviewCommand : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-preview-command", 7);
        start_dispatcher({command_table()});
    }
    test::CommandAnswer preview(const std::string& from, const std::string& to) {
        return call("account_transfer_preview", {{"from", from}, {"to", to}});
    }
    void exec_at(const fs::path& workspace, const std::string& sql) {
        auto db = workspace::open_database(workspace);
        ASSERT_TRUE(db) << db.error();
        auto done = db->exec(sql);
        ASSERT_TRUE(done) << done.error();
    }
    // Folders under the temporary directory whose files must stay as they were.
    test::CommandAnswer unchanged_preview(const std::string& from, const std::string& to) {
        const auto before = sums_below(m_dir->path());
        auto answer = preview(from, to);
        const auto after = sums_below(m_dir->path());
        for (const auto& [path, sum] : before) {
            SCOPED_TRACE(path);
            // A reader's read mark moves in a WAL database's "-shm".
            EXPECT_TRUE(after.contains(path) && (path.ends_with("-shm") || after.at(path) == sum));
        }
        for (const auto& [path, sum] : after)
            EXPECT_TRUE(before.contains(path) || path.ends_with("-wal") || path.ends_with("-shm")) << path;
        return answer;
    }
    // Makes <data>/com.corvantis.zirivuv/TALIX_OS with the given profiles,
    // the first one active, and points the process at it instead of the
    // override.
    fs::path make_install(const std::vector<user_profiles::UserProfile>& profiles) {
        const fs::path data = m_dir->path() / "data";
        const fs::path install = data / "com.corvantis.zirivuv" / "TALIX_OS";
        user_profiles::ProfileRegistry registry;
        registry.active_profile_id = profiles.front().id;
        registry.profiles = profiles;
        fs::create_directories(install / "users");
        EXPECT_TRUE(user_profiles::write_registry(install, registry));
        m_env.set("XDG_DATA_HOME", data.string());
        m_env.unset("TALIX_OS_WORKSPACE_ROOT");
        return install;
    }
    static user_profiles::UserProfile profile(std::string id, std::optional<std::int64_t> account) {
        user_profiles::UserProfile p = user_profiles::new_profile(std::move(id), "2026-01-01T00:00:00Z");
        if (account) {
            p.account_id = *account;
            p.account_ref = "account." + std::to_string(*account);
        }
        return p;
    }
    void make_profile_workspace(const fs::path& folder, std::optional<std::int64_t> signed_in) {
        auto state = workspace::initialize_workspace_at(folder);
        ASSERT_TRUE(state) << state.error();
        if (!signed_in) return;
        auto db = workspace::open_database(folder);
        ASSERT_TRUE(db) << db.error();
        auto done = test::sign_in_workspace_account(*db, *signed_in);
        ASSERT_TRUE(done) << done.error();
    }
};

}  // namespace command_test

using command_test::PreviewCommand;
namespace fs = std::filesystem;

TEST_F(PreviewCommand, AFreshWorkspaceIsUnblockedAndHasNoRegistryRow) {
    // Every account-bound table a real workspace makes is in the catalogue:
    // the second brain's review cursor (made by the initialisation) and the
    // provider secret entries (made at the first recorded provider secret)
    // once blocked every transfer.
    auto recorded = providers::record_provider_secret_entry(m_root, 8, "openai", "provider:openai:secret-1");
    ASSERT_TRUE(recorded) << recorded.error();
    exec_at(m_root, "INSERT INTO second_brain_review_cursor VALUES ('auto-1', 'account.8', "
                    "'2026-01-01T00:00:00Z', 'm-1', '2026-01-01T00:00:00Z')");
    const auto answer = unchanged_preview("account.8", "account.7");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["from"], "account.8");
    EXPECT_EQ(answer.value["to"], "account.7");
    EXPECT_TRUE(answer.value["unknownBindings"].empty()) << answer.value["unknownBindings"].dump();
    EXPECT_EQ(answer.value["blocked"], false);
    EXPECT_FALSE(answer.value["rows"].empty());
    for (const auto& row : answer.value["rows"]) {
        EXPECT_NE(row["category"], "profile registry");
        EXPECT_TRUE(row["database"].get<std::string>().starts_with("account.7:")) << row.dump();
    }
    EXPECT_EQ(answer.value["previewHash"].get<std::string>().size(), 64u);
}

TEST_F(PreviewCommand, RefusalsInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string from;
        std::string to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another destination, before from is looked at", nullptr, "not a reference", "account.8",
         std::string(SIGN_IN_TO_DESTINATION)},
        {"equal accounts", nullptr, "account.7", "account.7", std::string(ACCOUNTS_MUST_DIFFER)},
        {"malformed source", nullptr, "account.07", "account.7", "account authority reference is not canonical"},
        {"signed out", [this] { sign_out(); }, "account.8", "account.7",
         "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations"},
        {"override names no folder",
         [this] { m_env.set("TALIX_OS_WORKSPACE_ROOT", (m_dir->path() / "nowhere").string()); }, "account.8",
         "account.7", "No such file or directory (os error 2)"},
        {"authority database is a link",
         [this] {
             fs::rename(m_root / "system" / "talix.db", m_root / "system" / "real.db");
             fs::create_symlink(m_root / "system" / "real.db", m_root / "system" / "talix.db");
         },
         "account.8", "account.7", std::string(SYMLINKED_DATABASE)},
        {"authority database unreadable",
         [this] {
             fs::remove(m_root / "system" / "talix.db");
             fs::create_directory(m_root / "system" / "talix.db");
         },
         "account.8", "account.7", std::string(AUTHORITY_DATABASE_UNAVAILABLE)},
        {"workspace root is a link",
         [this] {
             fs::create_directory_symlink(m_root, m_dir->path() / "linked");
             m_env.set("TALIX_OS_WORKSPACE_ROOT", (m_dir->path() / "linked").string());
         },
         "account.8", "account.7", std::string(ROOT_IS_SYMLINK)},
    };
    // A case that arranges nothing leaves the workspace as it found it (the
    // preview checks every file), so the next case starts from a new
    // workspace only after one that changed it.
    bool changed = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (changed) {
            TearDown();
            m_env.restore();
            m_dispatcher.reset();
            m_executor = std::make_shared<dispatcher::PoolExecutor>(
                dispatcher::PoolExecutor::Options{1, 1},
                [this](dispatcher::Task task) { m_main.post(std::move(task)); });
            SetUp();
        }
        if (c.arrange) c.arrange();
        changed = static_cast<bool>(c.arrange);
        const auto answer = unchanged_preview(c.from, c.to);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
    }
}

// Regression: with Claude Code installed both accounts attach its folder as
// their own session source, and prepare refused the transfer the window had
// offered ("session_sources holds a different row"); the window never heard
// of the dry run's refusal. The answer carries what prepare would refuse,
// and nothing when it would go ahead.
TEST_F(PreviewCommand, TheAnswerSaysWhatPrepareWouldRefuse) {
    const auto ledger = [&](std::string_view account) {
        return m_root / "system" / "memory" / "accounts" / std::string(account) / "talix.db";
    };
    const auto sessions_folder = [&](std::string_view account, std::string_view attached_at) {
        fs::create_directories(ledger(account).parent_path());
        auto store = memory::ledger::MemoryStore::open(ledger(account).string());
        ASSERT_TRUE(store) << store.error();
        auto done = store->connection().execute(
            "INSERT INTO session_sources VALUES ('claude', ?1, ?2, 'auto', 'attached', NULL, NULL)",
            (m_dir->path() / "home" / ".claude" / "projects").string(), std::string(attached_at));
        ASSERT_TRUE(done) << done.error();
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"both accounts attached the same agent folder",
         [&] {
             sessions_folder("account.8", "2026-01-01T08:00:00Z");
             sessions_folder("account.7", "2026-01-02T09:30:00Z");
         },
         std::nullopt},
        {"the destination has no memory store yet",
         [&] { sessions_folder("account.8", "2026-01-01T08:00:00Z"); },
         "The destination memory store does not exist yet; sign in to the destination account first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root / "system" / "memory" / "accounts");
        c.arrange();
        const auto answer = unchanged_preview("account.8", "account.7");
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value["blocked"], false);
        if (c.refusal) EXPECT_EQ(answer.value.value("planError", ""), *c.refusal) << answer.value.dump();
        else EXPECT_FALSE(answer.value.contains("planError")) << answer.value["planError"].dump();
    }
}

TEST_F(PreviewCommand, MissingArgumentIsRefusedByTheBridge) {
    const auto answer = call("account_transfer_preview", {{"from", "account.8"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.error().find("to"), std::string::npos) << answer.error();
}

// Regression: the preview read TALIX_OS_WORKSPACE_ROOT untrimmed while the
// move trims it, so the two looked at different workspaces.
TEST_F(PreviewCommand, TheOverrideIsTrimmedAsTheMoveReadsIt) {
    m_env.set("TALIX_OS_WORKSPACE_ROOT", "  " + m_root.string() + "\t");
    const auto answer = unchanged_preview("account.8", "account.7");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_FALSE(answer.value["rows"].empty());
}

TEST_F(PreviewCommand, ProfilesOfTheRegistryWithTheirRowAndAPlantedUnknownBinding) {
    const fs::path install = make_install({profile("p1", 7), profile("p2", 8), profile("p3", std::nullopt),
                                           profile("p4", std::nullopt), profile("p5", 9)});
    make_profile_workspace(install / "users" / "p1", 7);
    make_profile_workspace(install / "users" / "p2", 8);
    exec_at(install / "users" / "p2", "CREATE TABLE planted (owner_account_ref TEXT); "
                                      "INSERT INTO planted VALUES ('account.8'), ('account.8'), (NULL)");
    // A blank override counts as none, as for the move.
    m_env.set("TALIX_OS_WORKSPACE_ROOT", "   ");

    const auto answer = unchanged_preview("account.8", "account.7");
    ASSERT_TRUE(answer.ok) << answer.error();
    bool registry_row = false;
    bool source_rows = false;
    for (const auto& row : answer.value["rows"]) {
        if (row["category"] == "profile registry") {
            registry_row = true;
            EXPECT_EQ(row.dump(), R"({"bindingColumn":"account_ref","category":"profile registry","database":)"
                                  R"("users/registry.json","destinationCount":1,"disposition":"drop/history",)"
                                  R"("maxRevision":null,"product":"TALIX","safeNames":[],"sourceCount":1,)"
                                  R"("table":"user_profiles","unownedCount":2})");
        }
        if (row["database"] == "account.8:system/talix.db" && row["sourceCount"].get<int>() > 0) source_rows = true;
        // The active profile's databases count once, under the destination.
        EXPECT_FALSE(row["database"].get<std::string>().starts_with("account.7:p1")) << row.dump();
    }
    EXPECT_TRUE(registry_row);
    EXPECT_TRUE(source_rows) << "the source account's own workspace rows";

    ASSERT_EQ(answer.value["blocked"], true);
    json::Value planted;
    for (const auto& binding : answer.value["unknownBindings"]) {
        if (binding["table"] == "planted") planted = binding;
        else ADD_FAILURE() << "only the planted table is unknown: " << binding.dump();
    }
    ASSERT_TRUE(planted.is_object()) << answer.value["unknownBindings"].dump();
    EXPECT_EQ(planted["database"], "account.8:system/talix.db");
    EXPECT_EQ(planted["table"], "planted");
    EXPECT_EQ(planted["column"], "owner_account_ref");
    EXPECT_EQ(planted["sourceCount"], 2);
    EXPECT_EQ(planted["unownedCount"], 1);
}

TEST_F(PreviewCommand, AddingTheRegistryRowRehashes) {
    const std::vector<std::optional<std::string>> accounts = {std::string("account.8"), std::string("Account.8"),
                                                              std::nullopt, std::string("account.7")};
    const InventoryRow row = profile_registry_row(accounts, "account.8", "account.7");
    EXPECT_EQ(std::tuple(row.source_count, row.destination_count, row.unowned_count), std::tuple(1, 1, 1));
    EXPECT_FALSE(row.payload_hash);

    const fs::path install = make_install({profile("p1", 7)});
    make_profile_workspace(install / "users" / "p1", 7);
    const auto answer = preview("account.8", "account.7");
    ASSERT_TRUE(answer.ok) << answer.error();
    OsSecretPresence secrets;
    auto without = preview_roots(fs::canonical(install), {{install / "users" / "p1", std::string("account.7")}},
                                 "account.8", "account.7", secrets);
    ASSERT_TRUE(without) << without.error();
    EXPECT_NE(answer.value["previewHash"], without->preview_hash);
    without->rows.push_back(profile_registry_row({std::string("account.7")}, "account.8", "account.7"));
    sort_rows(without->rows);
    EXPECT_EQ(answer.value["previewHash"], *hash_preview(*without));
}

}  // namespace talix::account_transfer::preview
