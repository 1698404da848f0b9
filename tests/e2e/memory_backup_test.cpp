// The Memory area's onboarding answers, brain files and backup end to end in
// the real window, for an account signed in the way sign-in leaves it. The
// user answers an onboarding question and sees the fact it became, writes
// that fact's brain file and finds it on disk as the status line says, then
// exports the account's memory into a folder and imports the written file
// back; a refusal of the core is shown as worded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"

namespace talix::e2e {
namespace memory_backup_test {

constexpr std::string_view FACT_ID = "profile_fact:onboarding_identity";
constexpr std::string_view ANSWER = "Ada, a baker in Lisbon";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using MemoryBackupWindowTest = SignedInWindowTest;

TEST_F(MemoryBackupWindowTest, AnOnboardingAnswerGetsABrainFileAndTheBackupRoundTrips) {
    ASSERT_TRUE(click("#nav-memory"));

    // Once every section has read what it shows, an import with no file is
    // refused by the core, in its own words.
    auto settled = settle({".memory-activity", ".brain-file-list, .brain-files-none", "#user-doc-markdown",
                           ".onboarding-fact-list, .onboarding-none"});
    ASSERT_TRUE(settled) << failure(settled.error());
    auto import_tab = memory_tab("import");
    ASSERT_TRUE(import_tab) << failure(import_tab.error());
    ASSERT_TRUE(click("#backup-import:not([disabled])"));
    auto refused = one_text("#backup-error");
    ASSERT_TRUE(refused) << failure(refused.error());
    EXPECT_EQ(*refused, "Choose an TALIX Node backup to import.");

    // The answer becomes the section's onboarding fact.
    auto facts_tab = memory_tab("facts");
    ASSERT_TRUE(facts_tab) << failure(facts_tab.error());
    ASSERT_TRUE(element("#onboarding-save:not([disabled])"));
    ASSERT_TRUE(type("#onboarding-identity", ANSWER));
    ASSERT_TRUE(click("#onboarding-save:not([disabled])"));
    auto saved = one_text("#onboarding-saved");
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(*saved, "Answers saved.");
    auto value = one_text(".onboarding-fact-list tr[data-fact-key=\"onboarding_identity\"] .fact-value");
    ASSERT_TRUE(value) << failure(value.error());
    EXPECT_EQ(*value, ANSWER);

    // Its brain file, once the list is read again, is written inside the
    // workspace, and the status line describes the file on disk.
    auto advanced_tab = memory_tab("advanced");
    ASSERT_TRUE(advanced_tab) << failure(advanced_tab.error());
    ASSERT_TRUE(click("#brain-files-refresh:not([disabled])"));
    ASSERT_TRUE(click(fmt::format("button[aria-label=\"Write brain file of {}\"]:not([disabled])", FACT_ID)));
    const std::string row = fmt::format(".brain-file[data-memory-id=\"{}\"]", FACT_ID);
    auto brain_path = one_text(row + " .brain-file-path");
    ASSERT_TRUE(brain_path) << failure(brain_path.error());
    auto status = one_text(row + " .brain-file-status");
    ASSERT_TRUE(status) << failure(status.error());
    const std::filesystem::path brain_file(*brain_path);
    ASSERT_TRUE(std::filesystem::is_regular_file(brain_file)) << *brain_path;
    const auto root = std::filesystem::canonical(*m_harness->workspace_root());
    const auto canonical = std::filesystem::canonical(brain_file).string();
    EXPECT_TRUE(canonical.starts_with(root.string() + "/")) << canonical;
    const std::string brain_text = file_text(brain_file);
    EXPECT_NE(brain_text.find(ANSWER), std::string::npos) << brain_text;
    EXPECT_NE(status->find(fmt::format("On disk: {} bytes", brain_text.size())), std::string::npos) << *status;
    EXPECT_NE(status->find(crypto::sha256_hex(brain_text)), std::string::npos) << *status;

    // Exported into a folder: the file named there holds the fact, as the
    // counts shown say.
    const auto folder = m_harness->root() / "backups";
    std::filesystem::create_directories(folder);
    auto export_tab = memory_tab("import");
    ASSERT_TRUE(export_tab) << failure(export_tab.error());
    ASSERT_TRUE(type("#backup-export-folder", folder.string()));
    ASSERT_TRUE(click("#backup-export:not([disabled])"));
    auto exported_path = one_text("#backup-export-path");
    ASSERT_TRUE(exported_path) << failure(exported_path.error());
    EXPECT_EQ(*exported_path, (folder / "talix-node-backup.json").string());
    const auto backup = nlohmann::json::parse(file_text(*exported_path), nullptr, false);
    ASSERT_TRUE(backup.is_object()) << file_text(*exported_path);
    const auto& counts = backup.at("counts");
    std::vector<std::string> node_ids;
    for (const auto& node : backup.at("payload").at("nodes")) node_ids.push_back(node.at("nodeId").get<std::string>());
    EXPECT_NE(std::find(node_ids.begin(), node_ids.end(), FACT_ID), node_ids.end());
    auto shown_counts = texts("#backup-export-result .backup-counts li");
    ASSERT_TRUE(shown_counts) << shown_counts.error();
    EXPECT_EQ(*shown_counts, (std::vector<std::string>{
                                 fmt::format("Facts: {}", counts.at("factCount").get<std::uint64_t>()),
                                 fmt::format("Nodes: {}", counts.at("nodeCount").get<std::uint64_t>()),
                                 fmt::format("Edges: {}", counts.at("edgeCount").get<std::uint64_t>()),
                                 fmt::format("Sensitive records left out: {}",
                                             counts.at("sensitiveSkippedCount").get<std::uint64_t>()),
                             }));
    EXPECT_GE(counts.at("factCount").get<std::uint64_t>(), 1u);

    // Imported back (the written file is offered): every node is already
    // held as it was, so nothing is added.
    ASSERT_TRUE(click("#backup-import:not([disabled])"));
    auto merged = element("#backup-import-result");
    ASSERT_TRUE(merged) << failure(merged.error());
    auto summary = texts("#backup-import-result .backup-counts li");
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->size(), 7u);
    EXPECT_EQ((*summary)[0], "Nodes added: 0");
    EXPECT_EQ((*summary)[2], fmt::format("Nodes skipped: {}", node_ids.size()));
    auto errors = texts("#backup-error");
    ASSERT_TRUE(errors) << errors.error();
    EXPECT_TRUE(errors->empty()) << errors->front();
    // Opened again, the area reads the answers afresh: the fact is as it was.
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#nav-memory"));
    auto reread = wait_until("the answer read again", [&]() -> Result<bool> {
        auto shown = TRY(texts(".onboarding-fact-list tr[data-fact-key=\"onboarding_identity\"] .fact-value"));
        return shown == std::vector<std::string>{std::string(ANSWER)};
    });
    ASSERT_TRUE(reread) << failure(reread.error());
}

}  // namespace memory_backup_test
}  // namespace talix::e2e
