// Runtime memory discovery over generated ".claude" and Codex trees in a
// temporary home: which files are taken and how they are labelled, what
// reaches the interface (metadata only), the ids and their binding to the
// account, the section rules, the limits with their summary entry, links,
// pipes and races at the allowlisted places.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "memory/runtime_import/discovery.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace talix::memory::runtime_import::test {
namespace discovery_test {

const std::string BINDING_A(64, 'a');
const std::string BINDING_B(64, 'b');

std::vector<std::string> labels_of(const RuntimeMemoryDiscovery& discovery) {
    std::vector<std::string> labels;
    for (const auto& material : discovery.materials) labels.push_back(material.title);
    std::sort(labels.begin(), labels.end());
    return labels;
}

std::vector<std::pair<std::string, std::string>> skipped_of(const RuntimeMemoryDiscovery& discovery) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : discovery.result.skipped_sources) out.emplace_back(s.source_label, s.reason);
    return out;
}

class RuntimeMemoryDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-runtime-discovery");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        m_claude = m_home / ".claude";
        fs::create_directories(m_home);
    }
    void TearDown() override { testing::set_race_hook({}); }

    RuntimeMemoryDiscovery discover(const std::string& binding = BINDING_A,
                                    std::optional<fs::path> codex_home = std::nullopt) {
        auto found = discover_runtime_memory_under(m_home, codex_home, binding);
        if (!found) throw std::runtime_error(found.error());
        return std::move(*found);
    }

    std::string project_label(const std::string& name) const {
        return "project-" + crypto::sha256_hex((m_claude / "projects" / name).string()).substr(0, 12);
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
    fs::path m_claude;
};

TEST_F(RuntimeMemoryDiscoveryTest, NothingInstalledGivesAnEmptyProposal) {
    const auto found = discover();
    EXPECT_TRUE(found.result.candidates.empty());
    EXPECT_TRUE(found.result.skipped_sources.empty());
    EXPECT_EQ(found.result.scanned_source_count, 0u);
    EXPECT_EQ(found.result.privacy_notice, PRIVACY_NOTICE);
    EXPECT_EQ(PRIVACY_NOTICE.size(), 280u);
}

TEST_F(RuntimeMemoryDiscoveryTest, TakesTheAllowlistedFilesAndOffersMetadataOnly) {
    write_file(m_claude / "CLAUDE.md",
               "# Preferences\nThe user prefers concise answers in English.\n"
               "## Tools\nUses make and cmake for every build here.\n");
    write_file(m_claude / "projects" / "alpha" / "memory" / "notes.MD",
               "Project alpha keeps its migrations in order.\n");
    write_file(m_claude / "projects" / "alpha" / "memory" / "notes.markdown", "Not taken: wrong extension here.\n");
    write_file(m_claude / "projects" / "alpha" / "memory" / ".md", "Not taken: the only dot is first.\n");
    write_file(m_claude / "projects" / "alpha" / "memory" / "sub" / "deep.md", "Not taken: not directly inside.\n");
    write_file(m_claude / "projects" / "alpha" / "other.md", "Not taken: outside the memory folder.\n");
    write_file(m_claude / "projects" / "beta" / "memory" / "caf\xe9.md", "A file name that is not UTF-8 text.\n");
    make_link(m_claude / "projects" / "alpha", m_claude / "projects" / "linked-project");
    write_file(m_claude / "settings.json", R"({"apiKey":"not a memory file"})");
    write_file(m_home / ".codex" / "memories" / "memory_summary.md", "Codex summary: the repo uses C++23 daily.\n");
    write_file(m_home / ".codex" / "memories" / "MEMORY.md", "Codex memory: run the tests with ctest -j2.\n");
    write_file(m_home / ".codex" / "auth.json", R"({"token":"not a memory file"})");

    const auto found = discover();
    const std::string alpha = "Claude Code/projects/" + project_label("alpha") + "/memory/notes.MD";
    const std::string beta = "Claude Code/projects/" + project_label("beta") + "/memory/memory.md";
    const std::vector<std::string> expected_titles = {
        alpha + " section 1",
        beta + " section 1",
        "Claude Code/CLAUDE.md section 1",
        "Claude Code/CLAUDE.md section 2",
        "Codex/memories/MEMORY.md section 1",
        "Codex/memories/memory_summary.md section 1",
    };
    auto sorted_expected = expected_titles;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(labels_of(found), sorted_expected);
    EXPECT_EQ(found.result.scanned_source_count, 5u);
    EXPECT_TRUE(found.result.skipped_sources.empty());

    ASSERT_EQ(found.result.candidates.size(), found.materials.size());
    for (std::size_t i = 0; i < found.materials.size(); ++i) {
        const auto& material = found.materials[i];
        const auto& candidate = found.result.candidates[i];
        SCOPED_TRACE(material.title);
        if (i > 0) {
            EXPECT_LT(found.materials[i - 1].candidate_id, material.candidate_id);
        }
        EXPECT_EQ(candidate.candidate_id, material.candidate_id);
        EXPECT_EQ(candidate.candidate_id.size(), 89u);
        EXPECT_EQ(candidate.title, material.title);
        EXPECT_EQ(candidate.preview, WITHHELD_PREVIEW);
        EXPECT_EQ(candidate.size_bucket, "under_1_kib");
        EXPECT_EQ(candidate.runtime, material.source_label.starts_with("Codex/") ? RuntimeMemoryKind::codex
                                                                                 : RuntimeMemoryKind::claude_code);
        // The text stays in the core: the public JSON holds none of it.
        const std::string json = dispatcher::record_ordered(&found.result, dispatcher::table_of<RuntimeMemoryScanResult>()).dump();
        EXPECT_EQ(json.find(material.content), std::string::npos);
    }

    // The id of the CLAUDE.md's second section, computed from its parts.
    const auto second = std::find_if(found.materials.begin(), found.materials.end(),
                                     [](const auto& m) { return m.title == "Claude Code/CLAUDE.md section 2"; });
    ASSERT_NE(second, found.materials.end());
    const std::string trimmed = "## Tools\nUses make and cmake for every build here.";
    EXPECT_EQ(second->content, trimmed);
    EXPECT_EQ(second->candidate_id,
              "runtime.import.candidate." +
                  crypto::sha256_hex("claude_code\nClaude Code/CLAUDE.md\n1\n" + crypto::sha256_hex(trimmed) + "\n" +
                                     BINDING_A));
}

TEST_F(RuntimeMemoryDiscoveryTest, IdsFollowTheTextItsPlaceAndTheAccount) {
    const std::string one = "# One\nThe first section is long enough.\n";
    const std::string two = "# Two\nThe second section is long enough.\n";
    write_file(m_claude / "CLAUDE.md", one + two);
    const auto ids = [](const RuntimeMemoryDiscovery& d) {
        std::vector<std::string> out;
        for (const auto& m : d.materials) out.push_back(m.title + " " + m.candidate_id);
        return out;
    };
    const auto first = discover();
    ASSERT_EQ(first.materials.size(), 2u);
    EXPECT_EQ(ids(discover()), ids(first));  // same files, same account: same ids

    const auto other_account = discover(BINDING_B);
    for (const auto& m : other_account.materials) {
        for (const auto& f : first.materials) EXPECT_NE(m.candidate_id, f.candidate_id);
    }

    write_file(m_claude / "CLAUDE.md", two + one);  // sections swap places
    const auto moved = discover();
    for (const auto& m : moved.materials) {
        for (const auto& f : first.materials) EXPECT_NE(m.candidate_id, f.candidate_id);
    }

    const auto short_binding = discover_runtime_memory_under(m_home, std::nullopt, std::string(31, 'x'));
    ASSERT_FALSE(short_binding);
    EXPECT_EQ(short_binding.error(), BINDING_REQUIRED);
}

TEST_F(RuntimeMemoryDiscoveryTest, SectionsTooShortOrWithControlCharactersAreNotOffered) {
    write_file(m_claude / "CLAUDE.md",
               "# " + std::string(21, 'x') + "\n"        // 23 characters: passed over silently
               "# " + std::string(22, 'y') + "\n"        // 24 characters: offered
               "# Bell \x07 inside this section\n"       // section 3: skipped
               "# Tab\tinside this section is fine\n"    // section 4: offered
               "# Ü" + std::string(20, 'z') + "ü\n");    // 24 characters in 26 bytes: offered
    const auto found = discover();
    const std::vector<std::string> expected = {"Claude Code/CLAUDE.md section 2", "Claude Code/CLAUDE.md section 4",
                                               "Claude Code/CLAUDE.md section 5"};
    EXPECT_EQ(labels_of(found), expected);
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {"Claude Code/CLAUDE.md", "section 3 contains control characters"}};
    EXPECT_EQ(skipped_of(found), skipped);
    EXPECT_EQ(found.result.scanned_source_count, 1u);
}

TEST_F(RuntimeMemoryDiscoveryTest, SizeBucketsFollowTheTrimmedBytes) {
    EXPECT_EQ(size_bucket(1023), "under_1_kib");
    EXPECT_EQ(size_bucket(1024), "1_to_4_kib");
    EXPECT_EQ(size_bucket(4095), "1_to_4_kib");
    EXPECT_EQ(size_bucket(4096), "4_to_16_kib");
    write_file(m_claude / "CLAUDE.md", "  \n" + std::string(1023, 'a') + "\n\n  ");
    const auto found = discover();
    ASSERT_EQ(found.result.candidates.size(), 1u);
    EXPECT_EQ(found.result.candidates[0].size_bucket, "under_1_kib");
    EXPECT_EQ(found.materials[0].content, std::string(1023, 'a'));
}

TEST_F(RuntimeMemoryDiscoveryTest, CodexHomeReplacesTheDefaultCodexFolder) {
    write_file(m_home / ".codex" / "memories" / "MEMORY.md", "Default folder memory, long enough.\n");
    const fs::path codex = m_dir->path() / "elsewhere";
    write_file(codex / "memories" / "MEMORY.md", "Codex home memory, also long enough.\n");
    const auto found = discover(BINDING_A, codex);
    ASSERT_EQ(found.materials.size(), 1u);
    EXPECT_EQ(found.materials[0].content, "Codex home memory, also long enough.");
    EXPECT_EQ(found.materials[0].kind, RuntimeMemoryKind::codex);
}

TEST(RuntimeMemoryPlacesTest, HomeAndCodexRootComeFromTheEnvironment) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string account_home = entry->pw_dir;
    struct Case {
        std::string name;
        std::optional<std::string> home;
        std::optional<std::string> codex;
        std::string expected_home;
        std::optional<std::string> expected_codex;
    };
    const std::vector<Case> cases = {
        {"both set", "/tmp/h", "/tmp/c", "/tmp/h", "/tmp/c"},
        {"no Codex root", "/tmp/h", std::nullopt, "/tmp/h", std::nullopt},
        {"empty Codex root is kept as given", "/tmp/h", "", "/tmp/h", ""},
        {"relative Codex root is kept as given", "/tmp/h", "rel/codex", "/tmp/h", "rel/codex"},
        {"no HOME: the account's home", std::nullopt, std::nullopt, account_home, std::nullopt},
        {"empty HOME: the account's home", "", std::nullopt, account_home, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talix::test::ScopedEnv env;
        if (c.home) {
            env.set("HOME", *c.home);
        } else {
            env.unset("HOME");
        }
        if (c.codex) {
            env.set("CODEX_HOME", *c.codex);
        } else {
            env.unset("CODEX_HOME");
        }
        const auto places = runtime_memory_places_from_environment();
        ASSERT_TRUE(places) << places.error();
        EXPECT_EQ(places->home, c.expected_home);
        EXPECT_EQ(places->codex_home ? std::optional<std::string>(places->codex_home->string()) : std::nullopt,
                  c.expected_codex);
    }
}

struct SourceCase {
    std::string name;
    std::function<void(const fs::path& claude, const fs::path& outside)> arrange;
    std::string reason;
};

TEST_F(RuntimeMemoryDiscoveryTest, AFileThatCannotBeReadIsSkippedAndTheRestGoesOn) {
    const fs::path outside = m_dir->path() / "outside";
    write_file(outside / "secret.md", "Outside the allowlisted root entirely.\n");
    const std::vector<SourceCase> cases = {
        {"CLAUDE.md is a link",
         [](const fs::path& claude, const fs::path& out) { make_link(out / "secret.md", claude / "CLAUDE.md"); },
         "source could not be opened without following links"},
        {"CLAUDE.md is a named pipe",
         [](const fs::path& claude, const fs::path&) { make_fifo(claude / "CLAUDE.md"); },
         "source is not a regular non-link file"},
        {"CLAUDE.md is a folder",
         [](const fs::path& claude, const fs::path&) { fs::create_directories(claude / "CLAUDE.md"); },
         "source is not a regular non-link file"},
        {"CLAUDE.md holds a zero byte",
         [](const fs::path& claude, const fs::path&) {
             write_file(claude / "CLAUDE.md", std::string("long enough text\0with a zero byte", 33));
         },
         "source is not plain text"},
        {"CLAUDE.md is over 512 KiB",
         [](const fs::path& claude, const fs::path&) {
             write_file(claude / "CLAUDE.md", std::string(SOURCE_SIZE_LIMIT + 1, 'a'));
         },
         "source exceeds the 512 KiB import limit"},
        {"CLAUDE.md is not UTF-8",
         [](const fs::path& claude, const fs::path&) { write_file(claude / "CLAUDE.md", "caf\xe9 au lait, long enough\n"); },
         "source is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home);
        write_file(m_home / ".codex" / "memories" / "MEMORY.md", "Codex memory that is read fine.\n");
        fs::create_directories(m_claude);
        c.arrange(m_claude, outside);
        const auto found = discover();
        const std::vector<std::pair<std::string, std::string>> skipped = {{"Claude Code/CLAUDE.md", c.reason}};
        EXPECT_EQ(skipped_of(found), skipped);
        EXPECT_EQ(found.result.scanned_source_count, 1u);
        const std::vector<std::string> titles = {"Codex/memories/MEMORY.md section 1"};
        EXPECT_EQ(labels_of(found), titles);
    }
}

TEST_F(RuntimeMemoryDiscoveryTest, AListingThatCannotBeTrustedFailsTheWholeDiscovery) {
    const fs::path outside = m_dir->path() / "outside";
    fs::create_directories(outside / "projects" / "p" / "memory");
    write_file(outside / "projects" / "p" / "memory" / "x.md", "Outside memory file, long enough.\n");
    const std::vector<SourceCase> cases = {
        {".claude is a link to a folder",
         [](const fs::path& claude, const fs::path& out) {
             fs::remove_all(claude);
             make_link(out, claude);
         },
         "runtime memory directory could not be opened without following links"},
        {"projects is a regular file",
         [](const fs::path& claude, const fs::path&) { write_file(claude / "projects", "file\n"); },
         "runtime memory directory could not be opened without following links"},
        {"a project's memory is a link",
         [](const fs::path& claude, const fs::path& out) {
             make_link(out / "projects" / "p" / "memory", claude / "projects" / "p" / "memory");
         },
         "runtime memory directory could not be opened without following links"},
        {"a project's memory is a regular file",
         [](const fs::path& claude, const fs::path&) { write_file(claude / "projects" / "p" / "memory", "f\n"); },
         "runtime memory directory could not be opened without following links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home);
        write_file(m_claude / "CLAUDE.md", "Claude memory that would be read fine.\n");
        c.arrange(m_claude, outside);
        const auto found = discover_runtime_memory_under(m_home, std::nullopt, BINDING_A);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.reason);
    }
}

TEST_F(RuntimeMemoryDiscoveryTest, TheSourceLimitLeavesCodexOutWithOneSummaryEntry) {
    write_file(m_claude / "CLAUDE.md", "Claude memory file that is long enough.\n");
    const fs::path memory = m_claude / "projects" / "big" / "memory";
    for (int i = 0; i < 200; ++i) write_file(memory / ("note" + std::to_string(1000 + i) + ".md"), "Note number " + std::to_string(i) + " of the large project.\n");
    write_file(m_home / ".codex" / "memories" / "MEMORY.md", "Codex memory that is never reached.\n");

    const auto found = discover();
    EXPECT_EQ(found.result.scanned_source_count, 200u);
    EXPECT_EQ(found.materials.size(), 200u);
    for (const auto& m : found.materials) EXPECT_EQ(m.kind, RuntimeMemoryKind::claude_code);
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {std::string(LEFT_OUT_LABEL), std::string(LEFT_OUT_REASON)}};
    EXPECT_EQ(skipped_of(found), skipped);
}

TEST_F(RuntimeMemoryDiscoveryTest, TheCandidateLimitStopsSectionsAndSaysSo) {
    write_file(m_claude / "CLAUDE.md", "# A\nFirst section long enough.\n# B\nSecond section long enough.\n"
                                       "# C\nThird section long enough.\n");
    const fs::path memory = m_claude / "projects" / "big" / "memory";
    for (int i = 0; i < 199; ++i) write_file(memory / ("note" + std::to_string(1000 + i) + ".md"), "Note number " + std::to_string(i) + " of the large project.\n");

    const auto found = discover();
    EXPECT_EQ(found.materials.size(), 200u);
    EXPECT_EQ(found.result.scanned_source_count, 200u);
    // CLAUDE.md sorts first (3 candidates), then 197 notes fit; the last two
    // notes have no room left. The memory folder held exactly its limit of
    // 199 entries, so the listing also reports files left out.
    const std::string prefix = "Claude Code/projects/" + project_label("big") + "/memory/";
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {prefix + "note1197.md", std::string(CANDIDATE_LIMIT_REASON)},
        {prefix + "note1198.md", std::string(CANDIDATE_LIMIT_REASON)},
        {std::string(LEFT_OUT_LABEL), std::string(LEFT_OUT_REASON)},
    };
    EXPECT_EQ(skipped_of(found), skipped);
}

TEST_F(RuntimeMemoryDiscoveryTest, AListingHoldingExactlyItsLimitReportsFilesLeftOut) {
    // One CLAUDE.md source taken, so the memory folder's limit is 199: a
    // folder of exactly 199 entries comes back truncated.
    write_file(m_claude / "CLAUDE.md", "Claude memory file that is long enough.\n");
    const fs::path memory = m_claude / "projects" / "p" / "memory";
    for (int i = 0; i < 199; ++i) write_file(memory / ("n" + std::to_string(1000 + i) + ".md"), "Note " + std::to_string(i) + " with enough text here.\n");
    const auto found = discover();
    EXPECT_EQ(found.result.scanned_source_count, 200u);
    ASSERT_FALSE(found.result.skipped_sources.empty());
    EXPECT_EQ(found.result.skipped_sources.back().source_label, LEFT_OUT_LABEL);
}

TEST_F(RuntimeMemoryDiscoveryTest, ChangesInsideDotClaudeDuringTheWorkAreRefused) {
    write_file(m_claude / "CLAUDE.md", "Claude memory file that is long enough.\n");
    fs::create_directories(m_claude / "projects");
    age(m_claude);
    testing::set_race_hook([&](std::string_view moment, const fs::path& subject) {
        if (moment == "source.opened" && subject == m_claude / "CLAUDE.md") write_file(m_claude / "new.json", "{}");
    });
    const auto during_read = discover();
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {"Claude Code/CLAUDE.md", "allowlisted runtime root changed while source was read"}};
    EXPECT_EQ(skipped_of(during_read), skipped);
    EXPECT_EQ(during_read.result.scanned_source_count, 0u);

    age(m_claude);
    testing::set_race_hook([&](std::string_view moment, const fs::path& subject) {
        if (moment == "listing.enumerated" && subject == m_claude / "projects") fs::remove(m_claude / "new.json");
    });
    const auto during_listing = discover_runtime_memory_under(m_home, std::nullopt, BINDING_A);
    ASSERT_FALSE(during_listing);
    EXPECT_EQ(during_listing.error(), "allowlisted runtime root changed during enumeration");
}

}  // namespace discovery_test
}  // namespace talix::memory::runtime_import::test
