// Records shared by the memory type tests: one fully populated record with
// its golden text, and the Python oracle runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/record.h"

namespace talix::memory::types::test {

// Every field set; "data" nested, one optional text present, the others null.
MemoryRecord sample_record();

// The writer's text of sample_record().
inline constexpr std::string_view SAMPLE_RECORD_TEXT =
    R"({"memoryId":"memory.fact.0001","kind":"fact","title":"Prefers tea","markdown":"Drinks tea\nwith milk",)"
    R"("data":{"key":"drink","nested":{"a":[true,null],"b":1}},"fieldClassification":"standard",)"
    R"("tags":["drinks","morning"],"links":[],"projectId":"project.home","threadId":null,)"
    R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":null,"originAgentId":"ruvek",)"
    R"("originDeviceId":"device.desk","capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[]},)"
    R"("confidence":1.0,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,)"
    R"("tombstone":false,"hlc":{"wallTime":"2024-05-01T10:00:00Z","counter":1,"nodeId":"device.desk"},)"
    R"("originDeviceId":"device.desk","eventId":"event.memory.0001","contentHash":"",)"
    R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";

// The sample record as a parsed value, to derive variants from.
json::Value sample_record_value();

// Checks a result against a table row: `expected` when `error` is empty,
// otherwise exactly the sentence `error`.
template <class T>
void expect_outcome(const Result<T>& result, std::string_view error, const T& expected) {
    if (error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, expected);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), error);
    }
}

// Reads `text` as T: when `error` is empty the read must succeed and its
// written text must read back equal and rewrite byte for byte; otherwise the
// read must fail with exactly `error`.
template <class T>
void expect_text_read(std::string_view text, std::string_view error) {
    const auto read = dispatcher::read_text<T>(text);
    if (!error.empty()) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), error);
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    const std::string written = dispatcher::write_text(*read).value();
    const auto again = dispatcher::read_text<T>(written);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(dispatcher::write_text(*again).value(), written);
}

// Runs oracle.py in `mode` over `lines` (one input per line) and returns its
// output lines; a failed run fails the calling test through an empty result.
std::vector<std::string> run_oracle(std::string_view mode, const std::vector<std::string>& lines,
                                    std::string_view drop_key = {});

}  // namespace talix::memory::types::test
