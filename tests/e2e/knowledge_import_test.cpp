// Bringing outside knowledge into memory, end to end in the real window, for
// an account signed in the way sign-in leaves it. The user imports a small
// vault made here (notes, an image, a credential file, an archive) and sees
// its counts and the entries left out, then the same folder again and sees it
// kept; then reviews the Claude Code memory file the test wrote under the
// program's HOME and imports one section twice: written, then found.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"

namespace talix::e2e {
namespace knowledge_import_test {

namespace fs = std::filesystem;

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fail(fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) return fail("could not write " + path.string());
    return {};
}

class KnowledgeImportWindowTest : public SignedInWindowTest {
protected:
    // The program looks for Codex memory under its own HOME only.
    void prepare(HarnessOptions&) override { m_env.unset("CODEX_HOME"); }

    void SetUp() override {
        SignedInWindowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(click("#nav-memory"));
        auto settled = settle({"#user-doc-markdown", "#protected-title", "#memory-records-refresh:not([disabled])",
                               "#graph-title", "#knowledge-import-form", "#runtime-memory-discover"});
        ASSERT_TRUE(settled) << failure(settled.error());
        auto tab = memory_tab("import");
        ASSERT_TRUE(tab) << failure(tab.error());
    }

    // Runs the import of the folder in the form and waits until its report's
    // counter `key` reads `expected` (an error the form shows fails it).
    Result<void> run_import(std::string_view what, std::string_view key, std::string_view expected) {
        TRY(click("#knowledge-import-run:not([disabled])"));
        return wait_until(what, [&]() -> Result<bool> {
            auto errors = TRY(texts("#knowledge-import-error"));
            if (!errors.empty()) return fail(errors.front());
            return TRY(texts(fmt::format("#knowledge-import-count-{}", key))) ==
                   std::vector<std::string>{std::string(expected)};
        });
    }

    // The counter `key` of the report on the page, once there is one.
    Result<std::string> count(std::string_view key) {
        auto shown = TRY(texts(fmt::format("#knowledge-import-count-{}", key)));
        if (shown.size() != 1) return fail(fmt::format("the page shows {} counters {}", shown.size(), key));
        return shown[0];
    }
};

TEST_F(KnowledgeImportWindowTest, AFolderIsImportedWithItsCountsAndAgainKept) {
    const fs::path vault = m_harness->root() / "vault";
    ASSERT_TRUE(write_file(vault / "notes" / "alpha.md", "---\ntags: [supply]\n---\n# Alpha\n\nSee [[Beta]]. #supply\n"));
    ASSERT_TRUE(write_file(vault / "Beta.md", "Beta notes.\n"));
    ASSERT_TRUE(write_file(vault / ".env", "TOKEN=x\n"));
    // A plain note that names credentials without holding one is imported;
    // so is one holding a key block (each of its lines harmless alone): the
    // user's text is kept sealed and only what is derived from it redacted.
    ASSERT_TRUE(write_file(vault / "note-00.md",
                           "# Standup\n\nThe bearer of the release notes is Sam.\nPassword: ask the office.\n"));
    ASSERT_TRUE(write_file(vault / "note-01.md",
                           "# Old deploy key\n\n-----BEGIN RSA PRIVATE KEY-----\n"
                           "MIIEpAIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi3R8XkLJqN6sXw1bY5o9pLq2Zr\n"
                           "d8Fh0kVwXmQz4Yt7Uo1PsLaEc3Ni9GbHjKm2RfTy6WuDq5Ve8Xz0Ac4Bd1Ce2Df3\n"
                           "-----END RSA PRIVATE KEY-----\n"));
    ASSERT_TRUE(write_file(vault / "archive.zip", "PK\x03\x04"));
    fs::create_directories(vault / "images");
    const std::string convert = fmt::format("convert -size 4x3 xc:red '{}'", (vault / "images" / "chart.png").string());
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    const auto png_bytes = fs::file_size(vault / "images" / "chart.png");

    ASSERT_TRUE(type("#knowledge-import-path", vault.string()));
    auto reported = run_import("the first import's report", "imported", "4");
    ASSERT_TRUE(reported) << failure(reported.error());

    const std::vector<std::pair<std::string, std::string>> first = {
        {"imported", "4"},       {"updated", "0"},         {"unchanged", "0"},
        {"preserved", "0"},      {"conflicts", "0"},       {"assetsImported", "1"},
        {"assetsPreserved", "0"}, {"assetBytes", std::to_string(png_bytes)}, {"skippedOverflow", "0"},
    };
    for (const auto& [key, value] : first) {
        SCOPED_TRACE(key);
        auto shown = count(key);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, value);
    }
    auto root = texts("#knowledge-import-source-root");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, std::vector<std::string>{fs::canonical(vault).string()});
    auto skipped = texts(".skipped-entry .skipped-path");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(*skipped, (std::vector<std::string>{".env", "archive.zip"}));
    auto reasons = texts(".skipped-entry .skipped-reason");
    ASSERT_TRUE(reasons) << reasons.error();
    EXPECT_EQ(*reasons, (std::vector<std::string>{"Possible secret: credential file name", "unsupported file type .zip"}));
    // The credential findings are the ones marked.
    auto credentials = texts(".skipped-credential .skipped-path");
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(*credentials, (std::vector<std::string>{".env"}));

    // The same folder again: the sources are kept and the image is found filed.
    auto again = run_import("the second import's report", "preserved", "4");
    ASSERT_TRUE(again) << failure(again.error());
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"imported", "0"}, {"assetsImported", "0"}, {"assetsPreserved", "1"}}) {
        SCOPED_TRACE(key);
        auto shown = count(key);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, value);
    }
}

// Regression: each note the import's screen sealed showed in Memory as an
// unnamed "Protected fact — sealed by you". It shows by its title, the
// token redacted where the file's name holds it, and says why it is sealed.
TEST_F(KnowledgeImportWindowTest, ANoteTheScreenSealedShowsByItsTitleAndWhy) {
    const std::string token = "ghp_Zq8uRt3LmW0pXs5Vb7Nc2Ke9Hd4Jf6Ya1Gh3";
    const fs::path vault = m_harness->root() / "sealed-vault";
    ASSERT_TRUE(write_file(vault / "deploy.md", "# Deploy\n\nrelease token " + token + "\n"));
    ASSERT_TRUE(write_file(vault / ("old " + token + ".md"), "Rotated last spring.\n"));
    ASSERT_TRUE(type("#knowledge-import-path", vault.string()));
    auto reported = run_import("the import's report", "imported", "2");
    ASSERT_TRUE(reported) << failure(reported.error());

    auto facts = memory_tab("facts");
    ASSERT_TRUE(facts) << failure(facts.error());
    ASSERT_TRUE(click("#memory-records-refresh:not([disabled])"));
    std::vector<std::string> names;
    auto listed = wait_until("both sealed notes by their titles", [&]() -> Result<bool> {
        names = TRY(texts(".sealed-record .sealed-name"));
        std::sort(names.begin(), names.end());
        return names == std::vector<std::string>{"deploy.md", "old [redacted]"};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    screenshot("memory-sealed-by-the-screen");
    auto reasons = texts(".sealed-record .sealed-reason");
    ASSERT_TRUE(reasons) << reasons.error();
    EXPECT_EQ(*reasons, (std::vector<std::string>(2, "holds what looks like a credential")));
    auto lines = texts(".sealed-record p");
    ASSERT_TRUE(lines) << lines.error();
    for (const std::string& line : *lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("sealed by you"), std::string::npos);
        EXPECT_EQ(line.find("Protected"), std::string::npos);
        EXPECT_EQ(line.find(token), std::string::npos);
    }
}

TEST_F(KnowledgeImportWindowTest, ARuntimeMemorySectionIsImportedOnceAndThenFound) {
    // Claude Code's memory file, where the program's HOME keeps it.
    const std::string section_two = "# Style\n<b>Comments</b> say why, never what the code does.";
    ASSERT_TRUE(write_file(m_harness->root() / "home" / ".claude" / "CLAUDE.md",
                           "# Build\nThis project builds with cmake and ninja, two jobs at most.\n\n" + section_two +
                               "\n"));

    ASSERT_TRUE(click("#runtime-memory-discover:not([disabled])"));
    auto proposed = wait_until("the proposal", [&]() -> Result<bool> {
        auto errors = TRY(texts("#runtime-memory-error"));
        if (!errors.empty()) return fail(errors.front());
        return TRY(texts(".runtime-candidate")).size() == 2;
    });
    if (!proposed) {
        auto shown = texts("#runtime-memory");
        FAIL() << failure(proposed.error()) << "\nshown: " << (shown && !shown->empty() ? shown->front() : "");
    }
    // Candidates come in the order of their ids, so compare them as a set.
    auto titles = texts(".runtime-candidate .candidate-title");
    ASSERT_TRUE(titles) << titles.error();
    std::sort(titles->begin(), titles->end());
    EXPECT_EQ(*titles, (std::vector<std::string>{"Claude Code/CLAUDE.md section 1", "Claude Code/CLAUDE.md section 2"}));
    auto labels = texts(".runtime-candidate .candidate-label");
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_EQ(*labels, (std::vector<std::string>{"Claude Code/CLAUDE.md", "Claude Code/CLAUDE.md"}));
    auto notice = texts("#runtime-memory-notice");
    ASSERT_TRUE(notice) << notice.error();
    ASSERT_EQ(notice->size(), 1u);
    EXPECT_TRUE(notice->front().starts_with("Discovery returns metadata only")) << notice->front();
    // Only metadata reached the page: no section text.
    auto page = texts("#runtime-memory");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->front().find("never what the code does"), std::string::npos);

    const std::string import_button =
        "#runtime-memory button[aria-label=\"Import Claude Code/CLAUDE.md section 2\"]:not([disabled])";
    std::string memory_id;
    for (const bool imported : {true, false}) {
        SCOPED_TRACE(imported ? "first import" : "second import");
        ASSERT_TRUE(click(import_button));
        const std::string result = fmt::format("#runtime-memory-imported[data-imported=\"{}\"]", imported);
        auto answered = wait_until("the import's answer", [&]() -> Result<bool> {
            auto errors = TRY(texts("#runtime-memory-error"));
            if (!errors.empty()) return fail(errors.front());
            return !TRY(texts(result)).empty();
        });
        ASSERT_TRUE(answered) << failure(answered.error());
        auto line = texts("#runtime-memory-result");
        ASSERT_TRUE(line) << line.error();
        ASSERT_EQ(line->size(), 1u);
        EXPECT_TRUE(line->front().starts_with(imported ? "Imported as " : "Already imported as ")) << line->front();
        auto ids = attributes("#runtime-memory-imported", "data-memory-id");
        ASSERT_TRUE(ids) << ids.error();
        ASSERT_EQ(ids->size(), 1u);
        if (imported) memory_id = ids->front();
        EXPECT_EQ(ids->front(), memory_id);
        EXPECT_TRUE(memory_id.starts_with("memory.runtime.import.")) << memory_id;

        // The record is shown back as text: its markup stays markup text.
        auto markdown = texts("#runtime-memory-imported-markdown");
        ASSERT_TRUE(markdown) << markdown.error();
        ASSERT_EQ(markdown->size(), 1u);
        EXPECT_NE(markdown->front().find(section_two), std::string::npos) << markdown->front();
        auto bold = texts("#runtime-memory b");
        ASSERT_TRUE(bold) << bold.error();
        EXPECT_TRUE(bold->empty());
    }

    // The ledger holds the section once.
    auto records = invoke("read_memory_records", json::object());
    ASSERT_TRUE(records) << records.error();
    std::size_t held = 0;
    for (const auto& record : *records) held += record.value("memoryId", "") == memory_id ? 1 : 0;
    EXPECT_EQ(held, 1u);
}

}  // namespace knowledge_import_test
}  // namespace talix::e2e
