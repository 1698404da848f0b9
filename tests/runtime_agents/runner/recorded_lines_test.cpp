// Lines recorded from real runs of the pinned Claude Code and Codex against
// the loopback model stand-ins (recorded/<tool>_<scenario>.jsonl, trimmed of
// members the mappers never read) through the turn mapper: each gives
// exactly the event list, final text and runtime error of its
// recorded/<tool>_<scenario>.events.json. TALIX_UPDATE_GOLDEN=1 rewrites the
// expectations from what the mapper gives now (review the difference).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime_agents/runner/turn_mapper.h"
#include "support/build_tree.h"

namespace talix::runtime_agents::runner {
namespace recorded_lines_test {

namespace fs = std::filesystem;

json::Value mapped(bool codex, const fs::path& lines_file) {
    TurnMapper mapper(codex, "turn-recorded");
    json::Value events = json::Value::array();
    std::ifstream in(lines_file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        for (auto& event : mapper.map_line(line)) events.push_back(std::move(event));
    }
    for (auto& event : mapper.finish()) events.push_back(std::move(event));
    const auto final_text = mapper.final_text();
    const auto error = mapper.runtime_error();
    return {{"events", events},
            {"finalText", final_text ? json::Value(*final_text) : json::Value()},
            {"runtimeError", error ? json::Value(*error) : json::Value()}};
}

TEST(RecordedLines, EveryRecordedTurnGivesItsEventList) {
    const fs::path folder = test::in_source_tree(TALIX_RECORDED_TURN_LINES);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        if (file.ends_with(".jsonl")) names.push_back(file.substr(0, file.size() - 6));
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 8u) << "four scenarios for each of the two tools";
    const bool update = std::getenv("TALIX_UPDATE_GOLDEN") != nullptr;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const json::Value got = mapped(name.starts_with("codex_"), folder / (name + ".jsonl"));
        const fs::path expected_file = folder / (name + ".events.json");
        if (update) std::ofstream(expected_file) << got.dump(2) << "\n";
        std::ifstream in(expected_file);
        ASSERT_TRUE(in.good()) << expected_file;
        const json::Value expected = json::Value::parse(in, nullptr, false);
        EXPECT_EQ(got, expected) << got.dump(2);
    }
}

}  // namespace recorded_lines_test
}  // namespace talix::runtime_agents::runner
