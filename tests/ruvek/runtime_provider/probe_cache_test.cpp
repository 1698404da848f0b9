#include "ruvek/runtime_provider/probe_cache.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace probe_cache_test {

namespace fs = std::filesystem;

class ProbeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("rp-cache");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        auto program = m_dir->write_file("opt/tool", std::string(3000, '\x7f'), 0755);
        ASSERT_TRUE(program);
        m_program = *program;
    }
    std::optional<ProbeKey> key(const fs::path& executable, std::string_view model = "m") {
        return probe_key("codex", "codex-cli 0.177.3", executable, m_dir->path(), model);
    }
    std::optional<test::TempDir> m_dir;
    fs::path m_program;
};

TEST_F(ProbeCacheTest, KeyFollowsWhatCanChangeTheTool) {
    auto first = key(m_program);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, fs::canonical(m_program));
    EXPECT_EQ(key(m_program), first);
    EXPECT_NE(key(m_program, "other"), first);
    ASSERT_TRUE(m_dir->write_file("runtime-model.json", "{\"models\":[]}"));
    auto with_catalog = key(m_program);
    ASSERT_TRUE(with_catalog && with_catalog->catalog_digest);
    EXPECT_NE(with_catalog, first);
    fs::last_write_time(m_program, fs::last_write_time(m_program) - std::chrono::hours(1));
    EXPECT_NE(key(m_program), with_catalog);
}

TEST_F(ProbeCacheTest, WrappersAndScriptsThatCannotBeIdentified) {
    const std::string target = m_program.string();
    struct Case {
        const char* name;
        std::string path;
        std::string script;
        bool keyed;
    };
    const Case cases[] = {
        {"wrapper exec of an absolute program", "bin/wrapper", "#!/bin/sh\nset -e\n  exec " + target + " \"$@\"\n", true},
        {"node launcher", "bin/node-tool", "#!/usr/bin/env node\nexec " + target + "\n", false},
        {"bun launcher", "bin/bun-tool", "#!/usr/bin/env bun\nexec " + target + "\n", false},
        {"no exec line", "bin/no-exec", "#!/bin/sh\n" + target + "\n", false},
        {"variable in the exec word", "bin/var", "#!/bin/sh\nexec $TOOL\n", false},
        {"backquote in the exec word", "bin/tick", "#!/bin/sh\nexec `which tool`\n", false},
        {"relative exec word", "bin/relative", "#!/bin/sh\nexec opt/tool\n", false},
        {"script above 4096 bytes", "bin/large", "#!/bin/sh\nexec " + target + "\n#" + std::string(5000, 'x') + "\n", false},
        {"shims folder", "shims/codex", std::string(10, 'b'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = m_dir->write_file(c.path, c.script, 0755);
        ASSERT_TRUE(path);
        auto k = key(*path);
        EXPECT_EQ(k.has_value(), c.keyed);
        if (k) EXPECT_EQ(k->target, fs::canonical(m_program));
    }
}

TEST_F(ProbeCacheTest, TargetDigestCoversTheFirstAndLastMebibyte) {
    const std::size_t mib = 1024 * 1024;
    std::string exact(mib, 'a');
    exact[mib - 1] = 'z';
    auto exact_path = m_dir->write_file("big/exact", exact, 0755);
    ASSERT_TRUE(exact_path);
    auto exact_key = key(*exact_path);
    ASSERT_TRUE(exact_key);
    EXPECT_EQ(exact_key->target_digest, crypto::sha256(exact));

    std::string larger = exact + "q";
    auto larger_path = m_dir->write_file("big/larger", larger, 0755);
    ASSERT_TRUE(larger_path);
    auto larger_key = key(*larger_path);
    ASSERT_TRUE(larger_key);
    crypto::Sha256 both;
    both.update(std::string_view(larger).substr(0, mib));
    both.update(std::string_view(larger).substr(larger.size() - mib));
    EXPECT_EQ(larger_key->target_digest, both.finish());
}

TEST_F(ProbeCacheTest, LookupAndRecord) {
    auto k = key(m_program, "cache-test-model");
    ASSERT_TRUE(k);
    EXPECT_FALSE(probe_cached(*k));
    ASSERT_TRUE(record_probe(*k));
    EXPECT_TRUE(probe_cached(*k));
    auto other = *k;
    other.model = "another-model";
    EXPECT_FALSE(probe_cached(other));
}

// The lock stays broken for the life of the process, so this runs in a child.
TEST_F(ProbeCacheTest, PoisonedLockFindsNothingAndRefusesRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto k = key(m_program, "poison-model");
    ASSERT_TRUE(k);
    // The child leaves through _Exit, so it removes the test folder itself.
    auto scenario = [&]() -> int {
            if (!record_probe(*k)) return 10;
            {
                auto guard = isolation_probes_lock().lock("probe cache lock");
                if (!guard) return 11;
                guard->poison();
            }
            if (probe_cached(*k)) return 12;
            if (record_probe(*k)) return 13;
            return 0;
    };
    EXPECT_EXIT(
        {
            const int code = scenario();
            m_dir->remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace probe_cache_test
}  // namespace talix::ruvek::runtime_provider
