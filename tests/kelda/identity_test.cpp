// Agent identities and runtime detection: the installation id file, the
// base list, matching and the next id, the detection report and the search
// of the usual install places.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "crypto/sha256.h"
#include "kelda/identity.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::kelda::identity_test {

std::optional<test::TempDir> fresh_dir() {
    auto dir = test::TempDir::create("kelda-identity");
    EXPECT_TRUE(dir) << dir.error();
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

TEST(KeldaInstallationId, KeepsAWellFormedIdAndReplacesOthers) {
    struct Case {
        std::string_view name;
        std::optional<std::string> stored;
        std::optional<std::string> kept;
    };
    const Case cases[] = {
        {"16 capitals and a line feed", "0123456789ABCDEF\n", "0123456789ABCDEF"},
        {"32 digits", std::string(32, 'a'), std::string(32, 'a')},
        {"20 digits", std::string(20, '1'), std::nullopt},
        {"not hexadecimal", std::string(16, 'g'), std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = fresh_dir();
        ASSERT_TRUE(dir);
        const auto file = dir->path() / INSTALLATION_ID_FILE;
        if (c.stored) {
            ASSERT_TRUE(dir->write_file(INSTALLATION_ID_FILE, *c.stored));
        }
        auto id = kelda_installation_id_at(dir->path());
        ASSERT_TRUE(id) << id.error();
        if (c.kept) {
            EXPECT_EQ(*id, *c.kept);
            continue;
        }
        EXPECT_TRUE(is_installation_id(*id));
        EXPECT_EQ(*id, [&] {
            std::string lower = *id;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return lower;
        }());
        auto written = test::read_text_file(file);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, *id);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Asked again, the stored id is returned.
        EXPECT_EQ(kelda_installation_id_at(dir->path()).value_or(""), *id);
    }
}

TEST(KeldaInstallationId, DerivesFromTheMachineIdOrAtRandom) {
    EXPECT_EQ(derive_installation_id(std::string("abc\n")), crypto::sha256_hex("abc").substr(0, 16));
    EXPECT_EQ(derive_installation_id(std::string(" a b\tc\r\n")), crypto::sha256_hex("abc").substr(0, 16));
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
        const auto first = derive_installation_id(none);
        EXPECT_EQ(first.size(), 32u);
        EXPECT_TRUE(is_installation_id(first));
        EXPECT_NE(first, derive_installation_id(none));
    }
}

TEST(KeldaAgentIds, SafeHostNamesAndBases) {
    const std::pair<std::string_view, std::string_view> hosts[] = {
        {"My Laptop.local", "my-laptop-local"},
        {"  ..!!..  ", "computer"},
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcd"), "abcdefghijklmnopqr"},
        {"-ab-", "ab"},
        {"ab cdefghijklmnopqr-st", "ab-cdefghijklmnopq"},
    };
    for (const auto& [host, safe] : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(safe_kelda_hostname(host), safe);
    }

    const std::string id(32, 'c');
    const HostFacts facts{"Desk.Local", "Desk-Env", "machine\n"};
    const auto bases = kelda_agent_bases_from("codex", id, facts);
    const std::vector<std::string> expected{
        "kelda.codex." + id,
        "kelda.codex.this-computer",
        "kelda.codex.desk.local",
        "kelda.codex.desk-local",
        "kelda.codex.desk-env",
        "kelda.codex.desk-local-" + crypto::sha256_hex("machine").substr(0, 10),
        "kelda.codex.desk-local-" + id,
    };
    EXPECT_EQ(bases, expected);
    // No host name at all, no machine id, a short installation id.
    EXPECT_EQ(kelda_agent_bases_from("grok", "0123456789abcdef", HostFacts{}),
              (std::vector<std::string>{"kelda.grok.0123456789abcdef", "kelda.grok.this-computer",
                                        "kelda.grok.computer", "kelda.grok.computer"}));
}

TEST(KeldaAgentIds, MatchingAndNextId) {
    const std::string base = "kelda.codex.this-computer";
    const std::pair<std::string_view, bool> candidates[] = {
        {"kelda.codex.this-computer", true},
        {"kelda.codex.this-computer.2", true},
        {"kelda.codex.this-computer.18446744073709551615", true},
        {"kelda.codex.this-computer.0a1b2c3d", true},
        {"kelda.codex.this-computer.0A1B2C3D", true},
        {"kelda.codex.this-computer.02", false},
        {"kelda.codex.this-computer.0", false},
        {"kelda.codex.this-computer.+2", false},
        {"kelda.codex.this-computer.x", false},
        {"kelda.codex.this-computer.", false},
        {"kelda.codex.this-computer.18446744073709551616", false},
        {"kelda.codex.this-computer.0a1b2c3", false},
        {"kelda.codex.this-computer2", false},
        {"kelda.codex.this-compute", false},
    };
    for (const auto& [candidate, matches] : candidates) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ(kelda_agent_id_matches(candidate, base), matches);
    }
    EXPECT_EQ(kelda_retry_suffix(base, base + ".17"), "17");
    EXPECT_EQ(kelda_retry_suffix(base, base + ".0a1b2c3d"), std::nullopt);

    EXPECT_EQ(next_kelda_agent_id({base, base + ".1", base + ".3"}, base), base + ".2");
    EXPECT_EQ(next_kelda_agent_id({base + ".1", "kelda.claude.this-computer"}, base), base);
    EXPECT_EQ(next_kelda_agent_id({base, base + ".0a1b2c3d"}, base), base + ".1");
}

TEST(KeldaDetection, ReportReaderTakesOnlyInstalledTrue) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<std::set<std::string>> installed;
    };
    const Case cases[] = {
        {"two installed",
         R"({"runtimes":{"codex":{"installed":true},"claude":{"installed":false},"grok":{"installed":1},)"
         R"("cursor":{"installed":true,"path":"/x"}}})",
         std::set<std::string>{"codex", "cursor"}},
        {"empty runtimes", R"({"runtimes":{}})", std::set<std::string>{}},
        {"runtimes not an object", R"({"runtimes":[]})", std::nullopt},
        {"no runtimes", R"({"other":1})", std::nullopt},
        {"not json", "codex installed", std::nullopt},
        {"array", "[1]", std::nullopt},
        {"value not an object", R"({"runtimes":{"codex":true}})", std::set<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_detection_report(c.text), c.installed);
    }
}

class KeldaFileSearch : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fresh_dir();
        ASSERT_TRUE(dir);
        m_home.emplace(std::move(*dir));
    }
    std::filesystem::path executable(std::string_view relative) {
        auto path = m_home->write_file(relative, "#!/bin/sh\nexit 0\n", 0755);
        EXPECT_TRUE(path) << path.error();
        return path ? *path : std::filesystem::path();
    }
    std::optional<test::TempDir> m_home;
};

TEST_F(KeldaFileSearch, FindsInstallPlacesAndDescendsNoLinks) {
    const auto& home = m_home->path();
    const auto walked = executable(".local/share/mise/installs/node/latest/lib/node_modules/bin/claude");
    executable(".local/share/mise/installs/node/22.1.0/bin/codex");
    executable(".nvm/versions/node/v20/bin/grok");
    // Reached only through a link to a folder: never descended into.
    executable("elsewhere/bin/cursor-agent");
    std::filesystem::create_directories(home / ".local/share/mise/installs/tool/latest");
    std::filesystem::create_directory_symlink(home / "elsewhere", home / ".local/share/mise/installs/tool/latest/l");
    // Not executable: not a hit.
    ASSERT_TRUE(m_home->write_file(".local/bin/cursor", "x", 0644));

    const std::optional<std::string> no_path = std::string("/nonexistent-kelda-path");
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"claude"}, no_path), walked);
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"codex"}, no_path), std::nullopt);
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"grok"}, no_path), home / ".nvm/versions/node/v20/bin/grok");
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"cursor-agent", "cursor"}, no_path), std::nullopt);

    const auto on_path = executable("path-a/cursor");
    const auto first = executable(".local/bin/claude");
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"cursor-agent", "cursor"}, (home / "path-a").string()), on_path);
    EXPECT_EQ(kelda_runtime_path_fallback(home, {"claude"}, no_path), first);
}

// A report that says "installed": false does not hide an executable on PATH,
// and "dizido" is never reported.
TEST_F(KeldaFileSearch, InstallationsJoinTheReportAndTheSearch) {
    const auto tool = m_home->write_file(
        "tool.py",
        "import json\nprint(json.dumps({'runtimes': {'codex': {'installed': False}, 'grok': {'installed': True},"
        " 'dizido': {'installed': True}}}))\n",
        0700);
    ASSERT_TRUE(tool) << tool.error();
    executable("bin/codex");
    test::ScopedEnv env;
    env.set("PATH", (m_home->path() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(kelda_runtime_installations(*tool, m_home->path()), (std::set<std::string>{"codex", "grok"}));
}

}  // namespace talix::kelda::identity_test
