// The knowledge folder import through the real dispatcher, over the signed-in
// account's ledger, the real keyring and the workspace's artifact store: the
// report of a small vault (markdown, an image, entries left out), a second
// import of the same folder, asset failures listed without stopping the
// import, and the refusals that write nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accounts/account_session.h"
#include "memory/asset_import/asset_import.h"
#include "memory/commands/knowledge_import.h"
#include "memory/identity/profile_facts.h"
#include "memory/identity/velmarr_memory.h"
#include "memory/wiki/context.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace knowledge_import_test {

namespace fs = std::filesystem;
using folder_import::SkippedEntry;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void make_png(const fs::path& path, std::string_view size) {
    fs::create_directories(path.parent_path());
    const std::string command = "convert -size " + std::string(size) + " xc:red '" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::size_t regular_files_under(const fs::path& root) {
    std::size_t count = 0;
    std::error_code error;
    if (!fs::exists(root, error)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

json::Value skip(std::string_view path, std::string_view reason) {
    return json::Value{{"relativePath", path}, {"reason", reason}};
}

class KnowledgeImport : public MemoryViewsFixture {
protected:
    void SetUp() override {
        MemoryViewsFixture::SetUp();
        m_vault = m_dir->path() / "vault";
        write_file(m_vault / "notes" / "alpha.md", "# Alpha\n\nSuppliers ship on Mondays.\n");
        write_file(m_vault / "Beta.md", "Beta notes.\n");
        make_png(m_vault / "images" / "chart.png", "4x3");
        write_file(m_vault / ".env", "TOKEN=x\n");
        write_file(m_vault / ".obsidian" / "app.json", "{}");
        write_file(m_vault / "AGENTS.md", "rules\n");
        write_file(m_vault / "LICENSE", "text\n");
        write_file(m_vault / "empty.png", "");
        write_file(m_vault / "node_modules" / "x.md", "x\n");
        write_file(m_vault / "notes" / "tool.exe", "MZ");
    }
    void TearDown() override {
        asset_import::testing::set_race_hook({});
        MemoryViewsFixture::TearDown();
    }

    // The workspace's artifact store for assets, as start-up sets it.
    void with_custody() { m_state->with_artifact_workspace_root(m_root); }

    Answer import(std::string_view account_ref, const fs::path& path) {
        return call("import_knowledge_folder", json::Value{{"accountRef", account_ref}, {"path", path.string()}});
    }

    // The entries the scan of the vault leaves out, in byte order.
    static json::Value scan_skips() {
        return json::Value{skip(".env", "credential file name"),
                           skip(".obsidian", "hidden entries are not imported"),
                           skip("AGENTS.md", "global agent instructions are not imported"),
                           skip("LICENSE", "files without an extension are not imported"),
                           skip("empty.png", "empty file has no content to store"),
                           skip("node_modules", "build directories are not imported"),
                           skip("notes/tool.exe", "unsupported file type .exe")};
    }

    std::string source_root() const { return fs::canonical(m_vault).string(); }

    fs::path m_vault;
};

TEST_F(KnowledgeImport, FilesMarkdownAndAssetsAndReportsEveryEntryLeftOut) {
    with_custody();
    const auto png_bytes = fs::file_size(m_vault / "images" / "chart.png");

    auto first = import("account.7", m_vault);
    ASSERT_TRUE(first.ok) << first.error();
    const json::Value expected_first = {
        {"accountRef", "account.7"}, {"assetBytes", png_bytes}, {"assetsImported", 1}, {"assetsPreserved", 0},
        {"conflictPaths", json::Value::array()}, {"conflicts", 0}, {"imported", 2}, {"preserved", 0},
        {"skipped", scan_skips()}, {"skippedOverflow", 0}, {"sourceRoot", source_root()}, {"unchanged", 0},
        {"updated", 0}};
    EXPECT_EQ(first.value, expected_first);
    // The report's keys are exactly these, in byte order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.value.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // The markdown became wiki sources, the image a blob in the workspace.
    auto wiki = call("read_default_wiki");
    ASSERT_TRUE(wiki.ok) << wiki.error();
    std::vector<std::string> titles;
    for (const auto& item : wiki.value["items"]) titles.push_back(item["title"].get<std::string>());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Beta.md", "notes/alpha.md"}));
    EXPECT_GT(regular_files_under(m_root / "files" / ".artifact-blobs"), 0u);

    // The same folder again adds nothing: the sources are preserved and the
    // image is found already filed.
    const std::string before = footprint(7);
    auto second = import("account.7", m_vault);
    ASSERT_TRUE(second.ok) << second.error();
    json::Value expected_second = expected_first;
    expected_second["imported"] = 0;
    expected_second["preserved"] = 2;
    expected_second["assetsImported"] = 0;
    expected_second["assetsPreserved"] = 1;
    EXPECT_EQ(second.value, expected_second);
    EXPECT_EQ(footprint(7), before);
}

// What the user told the program and what they imported reach the next
// request. Regressions: the card's keyword match skipped words under five
// characters, so a stated "pet_name" fact was rejected for "What is my pet
// name?" ("no_current_turn_relevance"); and imported notes were never seen
// in a prompt.
TEST_F(KnowledgeImport, ImportedNotesAndStatedFactsReachTheRequestsTheyAnswer) {
    write_file(m_vault / "garden" / "tomatoes.md",
               "# Tomatoes\n\nWater the tomatoes deeply twice a week, in the morning.\n");
    ASSERT_TRUE(import("account.7", m_vault).ok);
    auto stated = documents::write_user_profile_fact(*m_state, {"pet_name", "Miso the cat", 0});
    ASSERT_TRUE(stated) << stated.error();

    const auto prepare = [&](std::string_view question) {
        node::ContextCardRequest request;
        request.agent_id = "velmarr";
        request.agent_name = "Velmarr";
        request.runtime_kind = "desktop";
        request.conversation_id = "conversation.one";
        request.query = std::string(question);
        request.occurred_at = "2026-03-01T10:00:00.000Z";
        request.max_facts = 24;
        auto prepared = with_account_lease(*m_state, [&](MemoryAccountLease& lease) {
            return documents::prepare_velmarr_prompt_memory_under_lease(lease, false, "conversation.one",
                                                                        std::string("message.one"), question, request);
        });
        EXPECT_TRUE(prepared) << prepared.error();
        return prepared ? prepared->context : std::string();
    };
    const auto pet_decision = [&](std::string_view question) {
        node::ContextCardRequest request;
        request.agent_id = "ruvek";
        request.conversation_id = "conversation.one";
        request.query = std::string(question);
        request.max_facts = 24;
        auto card = with_account_lease(*m_state, [&](MemoryAccountLease& lease) {
            return lease.session().store.build_context_card(request);
        });
        EXPECT_TRUE(card) << card.error();
        std::optional<node::NodeCandidateDecision> found;
        if (!card) return found;
        for (const auto* list : {&card->selected, &card->rejected})
            for (const auto& d : *list)
                if (d.key == "pet_name") found = d;
        return found;
    };

    struct Case {
        const char* question;
        bool pet_fact;
        bool tomato_note;
    };
    // Whether another fact reaches an unrelated question is the lexical
    // vector's call (its buckets are shared), so only the carried fact and the
    // excerpts are asserted both ways.
    const Case cases[]{
        {"What is my pet name?", true, false},
        {"When should I water the tomatoes?", false, true},
        {"What is the plan for the quarterly report?", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        const std::string context = prepare(c.question);
        if (c.pet_fact) EXPECT_NE(context.find("Miso the cat"), std::string::npos) << context;
        const bool has_excerpts = context.find(wiki::WIKI_CONTEXT_HEADER) != std::string::npos;
        EXPECT_EQ(has_excerpts, c.tomato_note) << context;
        EXPECT_EQ(context.find("twice a week") != std::string::npos, c.tomato_note) << context;
        // The trace says why the fact was taken or left.
        const auto decision = pet_decision(c.question);
        ASSERT_TRUE(decision);
        EXPECT_FALSE(decision->reason.empty());
        if (c.pet_fact) EXPECT_TRUE(decision->selected) << decision->reason;
    }
}

// Regressions: a text file holding a key was filed as a blob, and blobs
// were written 0644 in 0755 folders (the umask's default) while the ledger
// is owner-only.
TEST_F(KnowledgeImport, TextFilesHoldingCredentialsAreLeftOutAndStoredFilesAreOwnerOnly) {
    with_custody();
    write_file(m_vault / "keys" / "prod.txt", "user: deploy\naws_access_key_id = AKIAQ3EGRV7K2MDX4PLT\n");
    write_file(m_vault / "keys" / "config.json", "{\"auth\": \"Bearer abcdefghijklmnop\"}\n");
    write_file(m_vault / "notes" / "aws-setup.md", "# AWS\n\naws_secret = ghp_0123456789abcdefghij\n");
    write_file(m_vault / "lists" / "groceries.txt", "milk\nbread\n");

    auto answer = import("account.7", m_vault);
    ASSERT_TRUE(answer.ok) << answer.error();
    // The note is imported all the same (sealed, its readers' copy
    // redacted); the text files are left out for what they hold.
    EXPECT_EQ(answer.value["imported"], 3);
    EXPECT_EQ(answer.value["assetsImported"], 2);  // the image and the grocery list
    // In path order, each content finding with the reason that it holds a
    // credential (its name says nothing).
    json::Value skipped = scan_skips();
    skipped.insert(skipped.begin() + 5, skip("keys/config.json", "holds a credential"));
    skipped.insert(skipped.begin() + 6, skip("keys/prod.txt", "holds a credential"));
    EXPECT_EQ(answer.value["skipped"], skipped);

    auto wiki = call("read_default_wiki");
    ASSERT_TRUE(wiki.ok) << wiki.error();
    EXPECT_EQ(wiki.value.dump().find("ghp_"), std::string::npos);
    EXPECT_NE(wiki.value.dump().find("aws_secret = [redacted]"), std::string::npos) << wiki.value.dump();

    // Every folder and file the import wrote below the workspace's blob root
    // is the owner's alone, whatever the umask let through.
    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "files")) {
        SCOPED_TRACE(entry.path().string());
        const auto permissions = entry.symlink_status().permissions() & fs::perms::mask;
        if (entry.is_directory()) {
            EXPECT_EQ(permissions, fs::perms::owner_all);
        } else {
            EXPECT_EQ(permissions, fs::perms::owner_read | fs::perms::owner_write);
        }
        ++checked;
    }
    EXPECT_GT(checked, 2u);
}

// Regression: every note the screen sealed was listed in Memory as an
// unnamed "Protected fact", sealed by the owner, who sealed nothing. It is
// listed by its title, redacted where the title holds the credential, with
// the reason; a fact the owner sealed is still the owner's and unnamed.
TEST_F(KnowledgeImport, ANoteTheScreenSealedIsListedByItsTitleAndWhy) {
    const std::string token = "ghp_" + std::string("Zq8uRt3LmW0pXs5Vb7Nc2Ke9Hd4Jf6Ya1Gh3");
    write_file(m_vault / "notes" / "deploy.md", "# Deploy\n\nrelease token " + token + "\n");
    write_file(m_vault / "notes" / ("old " + token + ".md"), "Rotated last spring.\n");
    auto answer = import("account.7", m_vault);
    ASSERT_TRUE(answer.ok) << answer.error();
    write_fact("salary", "120k");
    auto marked = call("mark_memory_record_sensitive", json::Value{{"memoryId", "profile_fact:salary"}});
    ASSERT_TRUE(marked.ok) << marked.error();

    auto listed = call("list_sealed_memory_records");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value.dump().find(token), std::string::npos) << listed.value.dump();
    EXPECT_EQ(listed.value["legacyAutomaticCount"], 0);
    struct Expected {
        std::string sealed_by;
        json::Value title;
        json::Value reason;
    };
    const std::map<std::string, Expected> expected = {
        {"notes/deploy.md", {"credential-screen", "notes/deploy.md", "holds what looks like a credential"}},
        {"notes/old [redacted]", {"credential-screen", "notes/old [redacted]", "holds what looks like a credential"}},
        {"profile_fact:salary", {"owner", nullptr, nullptr}},
    };
    std::map<std::string, Expected> found;
    for (const auto& entry : listed.value["records"]) {
        const std::string name = entry["id"] == "profile_fact:salary" ? "profile_fact:salary"
                                                                      : entry["title"].get<std::string>();
        found[name] = {entry["sealedBy"].get<std::string>(), entry["title"], entry["reason"]};
    }
    ASSERT_EQ(found.size(), expected.size()) << listed.value.dump();
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(found.contains(name)) << listed.value.dump();
        EXPECT_EQ(found[name].sealed_by, want.sealed_by);
        EXPECT_EQ(found[name].title, want.title);
        EXPECT_EQ(found[name].reason, want.reason);
    }

    // The owner reveals the note as it was written.
    for (const auto& entry : listed.value["records"]) {
        if (entry["title"] != "notes/deploy.md") continue;
        auto fields = call("read_sensitive_memory_fields", json::Value{{"memoryId", entry["id"]}});
        ASSERT_TRUE(fields.ok) << fields.error();
        EXPECT_NE(fields.value["markdown"].get<std::string>().find("release token " + token), std::string::npos);
    }
}

TEST_F(KnowledgeImport, AnAssetThatFailsIsListedAndTheOthersAreStillFiled) {
    with_custody();
    make_png(m_vault / "images" / "gone.png", "2x2");
    make_png(m_vault / "images" / "zeta.png", "5x5");
    const fs::path gone = m_vault / "images" / "gone.png";
    // The file disappears between the walk and its hash pass.
    asset_import::testing::set_race_hook([gone](std::string_view pass, std::string_view relative_path) {
        if (pass == "hash" && relative_path == "images/gone.png") fs::remove(gone);
    });

    auto answer = import("account.7", m_vault);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["imported"], 2);
    EXPECT_EQ(answer.value["assetsImported"], 2);
    EXPECT_EQ(answer.value["assetBytes"],
              fs::file_size(m_vault / "images" / "chart.png") + fs::file_size(m_vault / "images" / "zeta.png"));
    json::Value skipped = scan_skips();
    // Between "empty.png" and "node_modules" in byte order.
    skipped.insert(skipped.begin() + 5, skip("images/gone.png", "unreadable"));
    EXPECT_EQ(answer.value["skipped"], skipped);
}

TEST_F(KnowledgeImport, WithoutAnArtifactStoreTheMarkdownIsFiledAndEveryAssetListed) {
    auto answer = import("account.7", m_vault);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["imported"], 2);
    EXPECT_EQ(answer.value["assetsImported"], 0);
    EXPECT_EQ(answer.value["assetsPreserved"], 0);
    EXPECT_EQ(answer.value["assetBytes"], 0);
    json::Value skipped = scan_skips();
    skipped.insert(skipped.begin() + 5, skip("images/chart.png", "asset custody is unavailable in this session"));
    EXPECT_EQ(answer.value["skipped"], skipped);
}

TEST_F(KnowledgeImport, RefusalsWriteNothing) {
    with_custody();
    write_file(m_dir->path() / "plain.txt", "not a folder");
    fs::create_directory_symlink(m_vault, m_dir->path() / "vault-link");

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string account_ref;
        fs::path path;
        std::function<std::string()> sentence;
    };
    const auto fixed = [](std::string text) { return [text] { return text; }; };
    // In order: the last two change who is signed in.
    const std::vector<Case> cases = {
        {"another account", [] {}, "account.8", m_vault, fixed("Account changed before knowledge import.")},
        {"empty account reference", [] {}, "", m_vault, fixed("Account changed before knowledge import.")},
        {"missing folder", [] {}, "account.7", m_dir->path() / "missing",
         fixed("unreadable root: No such file or directory (os error 2)")},
        {"a file", [] {}, "account.7", m_dir->path() / "plain.txt",
         fixed("selected root must be a non-symlink directory")},
        {"a link to the folder", [] {}, "account.7", m_dir->path() / "vault-link",
         fixed("selected root must be a non-symlink directory")},
        {"other account signed in while memory is still bound", [&] { sign_in(8); }, "account.7", m_vault,
         [] {
             auto refused = accounts::validate_memory_account_session_during_transition("account.7");
             return refused ? std::string("<validator accepted>") : refused.error();
         }},
        {"signed out", [&] { sign_out(); }, "account.7", m_vault,
         fixed("memory authorization denied: no active authenticated Corvantis account")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string before = footprint(7);
        auto answer = import(c.account_ref, c.path);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence());
        EXPECT_EQ(footprint(7), before);
        EXPECT_EQ(regular_files_under(m_root / "files" / ".artifact-blobs"), 0u);
    }
}

// The node interface's entry: the captured account must still be the bound
// one, sync mode updates a changed source, and a folder inside a hidden or
// credential-named folder below home is refused before it is read.
TEST_F(KnowledgeImport, TheNodeEntryImportsForTheCapturedAccountOnly) {
    with_custody();
    const fs::path home = m_dir->path() / "home";
    const auto node_import = [&](std::string_view captured, const fs::path& path, bool sync) {
        return import_knowledge_folder_mode_under_authority(*m_state, captured, path.string(), sync, home);
    };

    auto added = node_import("account.7", m_vault, false);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["imported"], 2);
    EXPECT_EQ((*added)["assetsImported"], 1);
    write_file(m_vault / "Beta.md", "Beta notes, revised.\n");
    auto synced = node_import("account.7", m_vault, true);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ((*synced)["updated"], 1);
    EXPECT_EQ((*synced)["unchanged"], 1);

    for (const fs::path& inside : {home / ".ssh", home / ".config" / "gh", home / "work" / "secrets" / "notes",
                                   home / "credentials"}) {
        SCOPED_TRACE(inside.string());
        write_file(inside / "hosts.md", "# Hosts\n");
        write_file(inside / "id_ed25519.png", "not a picture");
        const std::string before = footprint(7);
        auto refused = node_import("account.7", inside, false);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("invalid_knowledge_import:")) << refused.error();
        EXPECT_EQ(footprint(7), before);
    }
    // A plain folder below home is imported.
    write_file(home / "notes" / "plan.md", "# Plan\n");
    auto plain = node_import("account.7", home / "notes", false);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["imported"], 1);

    const std::string before = footprint(7);
    auto other = node_import("account.8", m_vault, false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "memory authorization denied: captured account does not match the active memory session");
    sign_out();
    auto signed_out = node_import("account.7", m_vault, false);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "memory authorization denied: no active authenticated Corvantis account");
    EXPECT_EQ(footprint(7), before);
}

TEST(KnowledgeImportSkips, KeepsCredentialFindingsAndOrdersByPathThenReason) {
    struct Case {
        std::string name;
        std::vector<SkippedEntry> entries;
        std::uint64_t overflow_before;
        std::vector<SkippedEntry> expected_head;
        std::size_t expected_size;
        std::uint64_t expected_overflow;
    };
    // 4990 scan skips, then 20 asset failures of which two sort first by
    // path but the credential findings are the ones kept.
    std::vector<SkippedEntry> many;
    for (int i = 0; i < 4990; ++i) many.push_back({"a/" + std::to_string(100000 + i), "hidden entries are not imported"});
    many.push_back({"z/id_rsa", "credential file name"});
    many.push_back({"z/key.pem", "credential file name"});
    for (int i = 0; i < 20; ++i) many.push_back({"b/" + std::to_string(100 + i) + ".png", "unreadable"});
    const std::vector<Case> cases = {
        {"byte order, shorter prefix first, then reason",
         {{"b", "x"}, {"\xc3\xa9", "x"}, {"a/b", "y"}, {"B", "x"}, {"a", "z"}, {"a", "b"}},
         0,
         {{"B", "x"}, {"a", "b"}, {"a", "z"}, {"a/b", "y"}, {"b", "x"}, {"\xc3\xa9", "x"}},
         6,
         0},
        {"over the cap", many, 3, {{"a/100000", "hidden entries are not imported"}}, 5000, 15},
        {"one entry", {{"b", "x"}}, 0, {{"b", "x"}}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t overflow = c.overflow_before;
        const auto merged = merge_skipped_entries(c.entries, overflow);
        ASSERT_EQ(merged.size(), c.expected_size);
        EXPECT_EQ(overflow, c.expected_overflow);
        EXPECT_TRUE(std::equal(c.expected_head.begin(), c.expected_head.end(), merged.begin()));
        EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
            return a.relative_path != b.relative_path ? a.relative_path < b.relative_path : a.reason < b.reason;
        }));
    }
    // Over the cap, both credential findings survive and the last asset
    // failures by path are the ones dropped.
    std::uint64_t overflow = 0;
    const auto merged = merge_skipped_entries(many, overflow);
    EXPECT_EQ(merged.back(), (SkippedEntry{"z/key.pem", "credential file name"}));
    EXPECT_EQ(merged[merged.size() - 2], (SkippedEntry{"z/id_rsa", "credential file name"}));
    EXPECT_EQ(merged[merged.size() - 3], (SkippedEntry{"b/107.png", "unreadable"}));
}

}  // namespace knowledge_import_test
}  // namespace talix::memory::commands::test
