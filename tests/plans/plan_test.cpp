// The Plan record's one JSON form: compact, every key in table order, read
// from an object (unknown keys skipped, repeated keys refused) or from an
// array of exactly 11 values, with times that are signed 64-bit integers.
#include "plans/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talix::plans {
namespace plan_test {

constexpr std::string_view ID = "3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5b";

std::string minimal_object(std::string_view extra = "") {
    return std::string("{\"id\":\"") + std::string(ID) +
           "\",\"title\":\"T\",\"body\":\"B\",\"sourceKind\":\"velmarr-chat\",\"sourceId\":\"thread-1\","
           "\"status\":\"draft\",\"createdAt\":1,\"updatedAt\":2" +
           std::string(extra) + "}";
}

TEST(PlanRecordTest, MissingOptionalsReadAsEmptyAndAreWrittenWithEveryKey) {
    auto plan = read_plan_text(minimal_object(",\"addedByTheInterface\":{\"x\":[1,2]}"));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->attachments.empty());
    EXPECT_EQ(plan->picked_up_by, std::nullopt);
    EXPECT_EQ(plan->picked_up_at, std::nullopt);
    auto text = plan_json(*plan);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("{\"id\":\"") + std::string(ID) +
                         "\",\"title\":\"T\",\"body\":\"B\",\"sourceKind\":\"velmarr-chat\",\"sourceId\":\"thread-1\","
                         "\"attachments\":[],\"status\":\"draft\",\"createdAt\":1,\"updatedAt\":2,"
                         "\"pickedUpBy\":null,\"pickedUpAt\":null}");
}

TEST(PlanRecordTest, AttachmentsAndTheArrayFormsReadBackEqual) {
    Plan plan;
    plan.id = std::string(ID);
    plan.title = "Title";
    plan.body = "Body";
    plan.source_kind = "velmarr-chat";
    plan.source_id = "";
    plan.attachments = {PlanAttachment{"a1", "file", "notes.txt", "text/plain", "/tmp/notes.txt", std::nullopt, 9},
                        PlanAttachment{"a2", "inline", "x", "text/plain", std::nullopt, std::nullopt, -4}};
    plan.status = "picked_up";
    plan.created_at = INT64_MIN;
    plan.updated_at = INT64_MAX;
    plan.picked_up_by = "session-1";
    plan.picked_up_at = 0;
    auto text = plan_json(plan);
    ASSERT_TRUE(text);
    auto back = read_plan_text(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plan);
    EXPECT_NE(text->find("{\"id\":\"a2\",\"kind\":\"inline\",\"name\":\"x\",\"mimeType\":\"text/plain\","
                         "\"bytesPath\":null,\"inlineData\":null,\"createdAt\":-4}"),
              std::string::npos);

    auto array = read_plan_text(
        "[\"" + std::string(ID) +
        "\",\"T\",\"B\",\"velmarr-chat\",\"s\",[[\"a\",\"k\",\"n\",\"m\",null,\"data\",3]],\"ready\",1,2,null,null]");
    ASSERT_TRUE(array) << array.error();
    ASSERT_EQ(array->attachments.size(), 1u);
    EXPECT_EQ(array->attachments[0].inline_data, "data");
    EXPECT_EQ(array->status, "ready");
}

// The minimal object with one member's text replaced.
std::string with(std::string_view member, std::string_view replacement) {
    std::string text = minimal_object();
    text.replace(text.find(member), member.size(), replacement);
    return text;
}

TEST(PlanRecordTest, RecordsOfTheWrongShapeOrTypeAreUnreadable) {
    const std::string plan11 = "[\"" + std::string(ID) + "\",\"T\",\"B\",\"velmarr-chat\",\"s\",[],\"ready\",1,2,null,null";
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"createdAt as a fraction", with("\"createdAt\":1", "\"createdAt\":5.0")},
        {"createdAt as text", with("\"createdAt\":1", "\"createdAt\":\"5\"")},
        {"createdAt past 64 bits", with("\"createdAt\":1", "\"createdAt\":9223372036854775808")},
        {"a repeated key", minimal_object(",\"title\":\"again\"")},
        {"a missing required key", "{\"id\":\"x\"}"},
        {"null for a required text", with("\"body\":\"B\"", "\"body\":null")},
        {"a title given as a number", with("\"title\":\"T\"", "\"title\":7")},
        {"attachments as null", minimal_object(",\"attachments\":null")},
        {"an attachment without createdAt",
         minimal_object(",\"attachments\":[{\"id\":\"a\",\"kind\":\"k\",\"name\":\"n\",\"mimeType\":\"m\"}]")},
        {"a 12-value array", plan11 + ",0]"},
        {"a 10-value array", "[\"" + std::string(ID) + "\",\"T\",\"B\",\"velmarr-chat\",\"s\",[],\"ready\",1,2,null]"},
        {"an 8-value attachment",
         minimal_object(",\"attachments\":[[\"a\",\"k\",\"n\",\"m\",null,null,3,4]]")},
        {"a plain string", "\"plan\""},
        {"trailing text", minimal_object() + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_plan_text(c.text);
        EXPECT_FALSE(read);
        auto parsed = json::parse_strict(c.text);
        if (parsed) {
            EXPECT_FALSE(read_plan_value(*parsed));
        }
    }
    EXPECT_TRUE(read_plan_text(plan11 + "]"));
}

}  // namespace plan_test
}  // namespace talix::plans
