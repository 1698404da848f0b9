// The memory commands fixture with a home folder of its own (for project
// journals) and helpers that write records through the record command, as
// the interface would. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "keyring_state.h"

namespace talix::memory::commands::test {

inline json::Value parse_json_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

class MemoryViewsFixture : public KeyringMemoryCommands {
protected:
    void SetUp() override {
        KeyringMemoryCommands::SetUp();
        m_home = m_dir->path() / "home";
        std::filesystem::create_directories(m_home);
        m_env.set("HOME", m_home.string());
    }

    // Writes a standard record (or the classification in `extra`) and
    // returns the written record.
    json::Value write_record(std::string_view memory_id, std::string_view kind, std::string_view title,
                             std::string_view markdown, const json::Value& data, std::int64_t expected_revision = 0,
                             std::string_view classification = "standard") {
        json::Value mutation = {{"memoryId", memory_id},
                                {"kind", kind},
                                {"title", title},
                                {"markdown", markdown},
                                {"data", data},
                                {"fieldClassification", classification},
                                {"confidence", 0.9},
                                {"assertionState", "active"},
                                {"expectedRevision", expected_revision}};
        auto answer = call("write_memory_record", json::Value{{"mutation", mutation}});
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.ok ? answer.value["record"] : json::Value();
    }

    // A profile fact as the node memory files it.
    json::Value write_fact(std::string_view key, std::string_view value) {
        return write_record("profile_fact:" + std::string(key), "fact", std::string(key) + ": " + std::string(value),
                            value, json::Value{{"type", "profile_fact"}, {"key", key}, {"value", value}});
    }

    // The reply's JSON text as the interface receives it, keys in the order
    // the core wrote them.
    std::string reply_text(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? std::string() : answers[0].value.dump();
    }

    std::filesystem::path project_folder(std::string_view name) const {
        return m_home / "TALIX OS" / "Projects" / std::string(name);
    }

    std::filesystem::path m_home;
};

}  // namespace talix::memory::commands::test
