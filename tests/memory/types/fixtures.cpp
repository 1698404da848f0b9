#include "fixtures.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace talix::memory::types::test {

MemoryRecord sample_record() {
    MemoryRecord record;
    record.memory_id = "memory.fact.0001";
    record.kind = MemoryKind::fact;
    record.title = "Prefers tea";
    record.markdown = "Drinks tea\nwith milk";
    record.data = json::Value{{"nested", {{"b", 1}, {"a", json::Value::array({true, nullptr})}}}, {"key", "drink"}};
    record.field_classification = MemoryFieldClassification::standard;
    record.tags = {"drinks", "morning"};
    record.project_id = "project.home";
    record.provenance = MemoryProvenance{
        .source_kind = "talix_desktop_operator",
        .source_id = std::nullopt,
        .origin_agent_id = "ruvek",
        .origin_device_id = "device.desk",
        .captured_at = "2024-05-01T10:00:00Z",
        .evidence_refs = {},
    };
    record.confidence = 1.0;
    record.assertion_state = MemoryAssertionState::active;
    record.revision = 1;
    record.hlc = HybridLogicalClock{.wall_time = "2024-05-01T10:00:00Z", .counter = 1, .node_id = "device.desk"};
    record.origin_device_id = "device.desk";
    record.event_id = "event.memory.0001";
    record.created_at = "2024-05-01T10:00:00Z";
    record.updated_at = "2024-05-01T10:00:00Z";
    return record;
}

json::Value sample_record_value() { return json::parse_strict(SAMPLE_RECORD_TEXT).value(); }

std::vector<std::string> run_oracle(std::string_view mode, const std::vector<std::string>& lines,
                                    std::string_view drop_key) {
    auto dir = talix::test::TempDir::create("memory-oracle");
    if (!dir) {
        ADD_FAILURE() << dir.error();
        return {};
    }
    std::string input;
    for (const auto& line : lines) input.append(line).push_back('\n');
    auto file = dir->write_file("input.txt", input);
    if (!file) {
        ADD_FAILURE() << file.error();
        return {};
    }
    std::string command = "python3 '" + talix::test::in_source_tree(TALIX_MEMORY_ORACLE) + "' ";
    command.append(mode).append(" '").append(file->string()).append("'");
    if (!drop_key.empty()) command.append(" ").append(drop_key);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "python3 did not start";
        return {};
    }
    std::string output;
    char buffer[65536];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        out.push_back(output.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (out.size() != lines.size()) ADD_FAILURE() << "the oracle answered " << out.size() << " of " << lines.size();
    return out;
}

}  // namespace talix::memory::types::test
