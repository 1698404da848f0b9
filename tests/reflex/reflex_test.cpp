#include "reflex/reflex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/ids.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::reflex {
namespace reflex_suite {

using test::TempDir;

Call call_at(std::string at, std::uint64_t ms, bool answered, std::uint64_t input = 10, std::uint64_t output = 2) {
    Call c;
    c.at = std::move(at);
    c.purpose = "test";
    c.model = "pel-latest";
    c.ms = ms;
    c.input_tokens = input;
    c.output_tokens = output;
    c.cost_usd = static_cast<double>(input) * COST_PER_INPUT_TOKEN_USD;
    c.state = json::Value::object();
    c.questions = json::Value::array();
    if (answered) c.answers = json::Value::object();
    if (!answered) c.error = "timeout";
    return c;
}

class ReflexWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.emplace(TempDir::create("reflex").value());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
    }
    const std::filesystem::path& root() const { return m_dir->path(); }
    void write_log(const std::string& text) {
        ASSERT_TRUE(m_dir->write_file("system/reflex.jsonl", text).has_value());
    }
    std::optional<TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(ReflexWorkspace, ConfigReaderFallsBackToTheDefaults) {
    struct Case {
        const char* name;
        const char* text;
        bool enabled;
        const char* model;
    };
    for (const auto& c : {Case{"only enabled", R"({"enabled":true})", true, "pel-latest"},
                          Case{"array form", R"([true,"m2"])", true, "m2"},
                          Case{"repeated key", R"({"model":"a","model":"b"})", false, "pel-latest"},
                          Case{"text after the object", R"({"enabled":true} x)", false, "pel-latest"},
                          Case{"unknown key", R"({"enabled":true,"later":1})", true, "pel-latest"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_dir->write_file("system/reflex-config.json", c.text).has_value());
        const auto config = read_config(root());
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.model, c.model);
        EXPECT_FALSE(config.filming_mode);
    }
}

TEST_F(ReflexWorkspace, SaveConfigChecksTheModelIdAndWritesAnOwnerOnlyFile) {
    struct Case {
        std::string model;
        bool ok;
    };
    for (const auto& c : {Case{"a", true}, Case{"pel-latest", true}, Case{std::string(80, 'm'), true},
                          Case{"", false}, Case{std::string(81, 'm'), false}, Case{"pel latest", false},
                          Case{"pel/latest", false}, Case{"p\xC3\xA9l", false}}) {
        SCOPED_TRACE(c.model);
        auto d = reflex_save_config(true, c.model, true);
        if (c.ok) {
            ASSERT_TRUE(d.has_value()) << d.error();
            EXPECT_EQ(d->model, c.model);
            EXPECT_TRUE(d->filming_mode);
        } else {
            EXPECT_EQ(d.error(), "Enter a valid Pel model ID.");
        }
    }
    std::ifstream in(config_path(root()));
    EXPECT_EQ(::talix::test::stream_text(in),
              R"({"enabled":true,"model":")" + std::string(80, 'm') + R"(","filming_mode":true})");
    struct stat st {};
    ASSERT_EQ(::stat(config_path(root()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReflexWorkspace, DiagCountsTodaysCallsAndTheirLatencies) {
    const auto now = std::chrono::system_clock::now();
    const auto today = rfc3339_from(now);
    const auto day_start = std::chrono::floor<std::chrono::days>(now);
    const auto yesterday_late = rfc3339_from(day_start - std::chrono::minutes(1));
    std::string log;
    for (std::uint64_t ms : {50, 10, 40, 30, 20}) log += call_json(call_at(today, ms, true)) + "\n";
    log += call_json(call_at(today, 999, false)) + "\n";          // failed: counted, no latency
    log += call_json(call_at(yesterday_late, 5, true)) + "\n";    // yesterday 23:59 UTC
    write_log(log);
    const auto d = diag(root());
    EXPECT_EQ(d.calls_today, 6u);
    EXPECT_EQ(d.input_tokens_today, 60u);
    EXPECT_EQ(d.tokens_today, 72u);
    EXPECT_EQ(d.p50_ms, 30u);
    EXPECT_EQ(d.p95_ms, 50u);
    EXPECT_FALSE(d.key_present);
    EXPECT_FALSE(d.enabled);
    const auto text = diag_json(d);
    EXPECT_NE(text.find(R"("gates":{"ABSENT":0.35,"ADDRESSED_FILMING":0.7)"), std::string::npos) << text;

    write_log("");
    const auto empty = diag(root());
    EXPECT_EQ(empty.calls_today, 0u);
    EXPECT_FALSE(empty.p50_ms.has_value());
    EXPECT_FALSE(empty.p95_ms.has_value());
}

// A damaged line is skipped, never the end of the log: the reader must not
// hide every later call behind one bad line.
TEST_F(ReflexWorkspace, LogReaderSkipsUnreadableLinesAndKeepsLaterRecords) {
    const auto good = call_json(call_at("2026-01-02T03:04:05Z", 7, true));
    auto no_shadow = json::Value::parse(good);
    no_shadow.erase("shadow");
    auto negative_ms = json::Value::parse(good);
    negative_ms["ms"] = -1;
    auto extra = json::Value::parse(good);
    extra["later"] = true;
    auto offset = json::Value::parse(good);
    offset["at"] = "2026-01-02T05:04:05+02:00";
    write_log(good + "\n" + no_shadow.dump() + "\n" + negative_ms.dump() + "\n\xFF\xFE not utf-8\n" +
              extra.dump() + "\r\n" + "{\"at\":\"2026\n" + offset.dump() + "\n" + good.substr(0, 20));
    const auto calls = read_calls(root());
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ms, 7u);
    EXPECT_EQ(parse_call(call_json(calls[1])).value().ms, 7u);

    auto newest = reflex_log(2).value();
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].at, "2026-01-02T05:04:05+02:00");
    EXPECT_TRUE(reflex_log(0).value().empty());
}

TEST_F(ReflexWorkspace, LogIsAppendedOwnerOnlyAndRotatedAtItsSize) {
    const auto c = call_at("2026-01-02T03:04:05Z", 7, true);
    ASSERT_TRUE(append_call(root(), c).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(call_log_path(root()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A log at its limit is moved aside before the next record.
    {
        std::ofstream grow(call_log_path(root()), std::ios::app | std::ios::binary);
        grow << std::string(CALL_LOG_ROTATE_BYTES, '\n');
    }
    ASSERT_TRUE(append_call(root(), c).has_value());
    auto older = call_log_path(root());
    older += ".1";
    EXPECT_TRUE(std::filesystem::exists(older));
    EXPECT_LT(std::filesystem::file_size(call_log_path(root())), 4096u);
    EXPECT_EQ(read_calls(root()).size(), 1u);
}

TEST_F(ReflexWorkspace, KeyLivesInTheKeyringAndDiagShowsItsLastFourCharacters) {
    auto keyring = test::KeyringSession::start();
    ASSERT_TRUE(keyring.has_value()) << keyring.error();
    EXPECT_EQ(reflex_set_key("   ").error(), "Enter a Pel API key.");
    auto d = reflex_set_key("  sk-pel-123456 \n");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_TRUE(d->key_present);
    EXPECT_EQ(d->key_suffix, "3456");
    EXPECT_EQ(key(), "sk-pel-123456");
    EXPECT_FALSE(d->enabled) << "the configuration is not enabled";

    ASSERT_TRUE(reflex_save_config(true, "pel-latest", false).has_value());
    EXPECT_TRUE(reflex_diag().value().enabled);

    struct Case {
        const char* key;
        const char* suffix;
    };
    for (const auto& c : {Case{"abc", "abc"}, Case{"key-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(reflex_set_key(c.key).value().key_suffix, c.suffix);
    }
    // Nothing of the key reaches the workspace's files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text = ::talix::test::stream_text(in);
        EXPECT_EQ(text.find("123456"), std::string::npos) << entry.path();
    }
    auto cleared = reflex_clear_key();
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    EXPECT_FALSE(cleared->key_present);
    EXPECT_FALSE(cleared->key_suffix.has_value());
    EXPECT_TRUE(reflex_clear_key().has_value()) << "clearing with no key is done";
}

}  // namespace reflex_suite
}  // namespace talix::reflex
