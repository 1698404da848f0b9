// The sampling values of the settings record: a run record written before
// them reads as nothing set (nothing was sent), one written with them reads
// them back, and the values a user types are refused with each field's own
// sentence.
#include "ruvek/types/generation_settings.h"

#include <gtest/gtest.h>

#include "ruvek/types/records.h"

namespace talix::ruvek::types {
namespace generation_settings_test {

constexpr std::string_view EARLIER_RECORD =
    R"({"model":"openai/gpt-4.1-mini","maxContextMessages":24,"iterationLimit":200,"toolBatchLimit":64,)"
    R"("toolConcurrency":8,"toolTimeoutSeconds":120,"providerTimeoutSeconds":300,"runTimeoutSeconds":7200,)"
    R"("noProgressRepeatLimit":3,"invalidToolRetryLimit":3,"malformedArgsRetryLimit":3,)"
    R"("contextRecentIterations":24,"contextToolOutputChars":16000,"mutatingApprovalMode":"ask",)"
    R"("updatedAt":"2025-01-02T03:04:05.678Z"})";

TEST(RuvekGenerationSettingsTest, RecordsWithoutTheValuesReadAsUnsetAndWrittenOnesReadBack) {
    auto earlier = runtime_settings_from_json(EARLIER_RECORD);
    ASSERT_TRUE(earlier) << earlier.error();
    EXPECT_TRUE(earlier->generation.empty());
    EXPECT_EQ(earlier->model, "openai/gpt-4.1-mini");

    RuvekRuntimeSettings settings = *earlier;
    settings.generation = {.temperature = 0.7, .top_p = 0.9, .max_output_tokens = 2048};
    const std::string written = json::write_compact(to_json(settings).value()).value();
    // The fifteen keys keep their order; the new ones follow them.
    EXPECT_EQ(written.substr(0, EARLIER_RECORD.size() - 1), EARLIER_RECORD.substr(0, EARLIER_RECORD.size() - 1));
    EXPECT_NE(written.find(R"("temperature":0.7,"topP":0.9,"maxOutputTokens":2048)"), std::string::npos) << written;
    EXPECT_EQ(runtime_settings_from_json(written).value(), settings);

    struct Case {
        const char* name;
        std::string extra;
        std::string error;
        GenerationSettings read;
    };
    const Case cases[] = {
        {"nulls", R"("temperature":null,"topP":null,"maxOutputTokens":null)", "", {}},
        {"integer temperature", R"("temperature":1)", "", {.temperature = 1.0}},
        {"text temperature", R"("temperature":"0.5")", "invalid type for field `temperature`", {}},
        {"fractional length", R"("maxOutputTokens":10.5)", "invalid type for field `maxOutputTokens`", {}},
        {"text top-p", R"("topP":"high")", "invalid type for field `topP`", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(EARLIER_RECORD);
        text.insert(text.size() - 1, "," + c.extra);
        auto read = runtime_settings_from_json(text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->generation, c.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(RuvekGenerationSettingsTest, TypedValuesAreCheckedWithEachFieldsOwnSentence) {
    const std::string temperature = "Ruvek temperature must be a number between 0 and 2";
    const std::string top_p = "Ruvek top-p must be a number between 0 and 1";
    const std::string length = "Ruvek maximum answer length must be a whole number of tokens between 1 and 4096";
    struct Case {
        const char* name;
        GenerationInput input;
        std::string error;
        GenerationSettings saved;
    };
    const Case cases[] = {
        {"all unset", {}, "", {}},
        {"lowest", {0, 0, 1}, "", {.temperature = 0.0, .top_p = 0.0, .max_output_tokens = 1}},
        {"highest", {2, 1, 4096}, "", {.temperature = 2.0, .top_p = 1.0, .max_output_tokens = 4096}},
        {"whole float length", {nullptr, nullptr, 256.0}, "", {.max_output_tokens = 256}},
        {"temperature above 2", {2.01, nullptr, nullptr}, temperature, {}},
        {"negative temperature", {-0.1, nullptr, nullptr}, temperature, {}},
        {"temperature as text", {"warm", nullptr, nullptr}, temperature, {}},
        {"temperature as a flag", {true, nullptr, nullptr}, temperature, {}},
        {"top-p above 1", {nullptr, 1.5, nullptr}, top_p, {}},
        {"top-p as text", {nullptr, "0.5", nullptr}, top_p, {}},
        {"zero length", {nullptr, nullptr, 0}, length, {}},
        {"negative length", {nullptr, nullptr, -5}, length, {}},
        {"fractional length", {nullptr, nullptr, 12.5}, length, {}},
        {"length as text", {nullptr, nullptr, "100"}, length, {}},
        {"length above the context", {nullptr, nullptr, 4097},
         "Ruvek maximum answer length of 4097 tokens is more than the model's context of 4096 tokens", {}},
        {"huge length", {nullptr, nullptr, 18446744073709551615ull},
         "Ruvek maximum answer length of 9223372036854775807 tokens is more than the model's context of 4096 tokens",
         {}},
        // The first bad field is the one reported.
        {"two bad fields", {3, 2, nullptr}, temperature, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = checked_generation(c.input, 4096, true);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, c.saved);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    // Where the model's context is not known the ceiling is said as a range.
    auto unknown = checked_generation({nullptr, nullptr, UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS + 1},
                                      UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Ruvek maximum answer length must be a whole number of tokens between 1 and 1048576");
}

}  // namespace generation_settings_test
}  // namespace talix::ruvek::types
