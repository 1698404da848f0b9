#include "memory/types/record.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace talix::memory::types {
namespace record_test {

using json::Value;
using test::sample_record;
using test::sample_record_value;
using test::SAMPLE_RECORD_TEXT;

// Reads `value` both as a parsed value and as its compact text, and checks
// that both forms agree on success or on the reader's message.
struct ReadBoth {
    Result<MemoryRecord> from_value;
    Result<MemoryRecord> from_text;
};

ReadBoth read_both(const Value& value) {
    const std::string text = json::write_compact(value).value();
    return {dispatcher::read_value<MemoryRecord>(value), dispatcher::read_text<MemoryRecord>(text)};
}

Value sample_array() {
    const Value object = sample_record_value();
    Value array = Value::array();
    for (const auto& field : dispatcher::table_of<MemoryRecord>().fields) array.push_back(object.at(field.key));
    return array;
}

TEST(MemoryRecordJson, WritesEveryKeyInDeclaredOrder) {
    EXPECT_EQ(dispatcher::write_text(sample_record()).value(), SAMPLE_RECORD_TEXT);

    // Absent optionals and empty lists are written, never left out.
    MemoryRecord bare = sample_record();
    bare.project_id.reset();
    bare.tags.clear();
    bare.data = nullptr;
    const std::string text = dispatcher::write_text(bare).value();
    EXPECT_NE(text.find(R"("data":null,"fieldClassification":"standard","tags":[],"links":[],"projectId":null,)"
                        R"("threadId":null,)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("freshUntil":null,"assertionState":"active","correctionOf":null,)"), std::string::npos);

    // The Ordered tree the replies embed holds the same text.
    EXPECT_EQ(json::write_compact(dispatcher::to_ordered(sample_record())).value(), SAMPLE_RECORD_TEXT);
}

TEST(MemoryRecordJson, WritesConfidenceInTheMemorySpelling) {
    struct Case {
        double confidence;
        std::string_view text;
    };
    const Case cases[] = {
        {1.0, R"("confidence":1.0,)"},
        {0.0, R"("confidence":0.0,)"},
        {0.85, R"("confidence":0.85,)"},
        {1e16, R"("confidence":1e16,)"},
        {1.5e-7, R"("confidence":1.5e-7,)"},
        {std::numeric_limits<double>::quiet_NaN(), R"("confidence":null,)"},
        {std::numeric_limits<double>::infinity(), R"("confidence":null,)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryRecord record = sample_record();
        record.confidence = c.confidence;
        const std::string text = dispatcher::write_text(record).value();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        const Value hashed = content_hash_value(record);
        EXPECT_EQ(hashed.at("confidence").is_null(), !std::isfinite(c.confidence));
    }
}

TEST(MemoryRecordJson, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        std::function<Value()> input;
        // Empty when the read succeeds; then `expect` adjusts the sample.
        std::string error;
        std::function<void(MemoryRecord&)> expect = [](MemoryRecord&) {};
    };
    const auto with = [](std::function<void(Value&)> change) {
        return [change] {
            Value value = sample_record_value();
            change(value);
            return value;
        };
    };
    const Case cases[] = {
        {"sample", sample_record_value, ""},
        {"defaults of the six defaulted keys", with([](Value& v) {
             for (const char* key : {"data", "fieldClassification", "tags", "links", "tombstone", "contentHash"}) {
                 v.erase(key);
             }
         }),
         "",
         [](MemoryRecord& r) {
             r.data = nullptr;
             r.field_classification = MemoryFieldClassification::restricted;
             r.tags.clear();
         }},
        {"projectId null", with([](Value& v) { v["projectId"] = nullptr; }), "",
         [](MemoryRecord& r) { r.project_id.reset(); }},
        {"projectId missing", with([](Value& v) { v.erase("projectId"); }), "",
         [](MemoryRecord& r) { r.project_id.reset(); }},
        {"data null", with([](Value& v) { v["data"] = nullptr; }), "", [](MemoryRecord& r) { r.data = nullptr; }},
        {"unknown keys with nested values", with([](Value& v) {
             v["extra"] = {{"deep", Value::array({1, {{"x", nullptr}}})}};
             v["more"] = Value::array({"a", Value::object()});
         }),
         ""},
        {"kind in the tagged form", with([](Value& v) { v["kind"] = {{"task", nullptr}}; }), "",
         [](MemoryRecord& r) { r.kind = MemoryKind::task; }},
        {"tags null", with([](Value& v) { v["tags"] = nullptr; }), "invalid type: null, expected a sequence"},
        {"tombstone null", with([](Value& v) { v["tombstone"] = nullptr; }), "invalid type: null, expected a boolean"},
        {"contentHash null", with([](Value& v) { v["contentHash"] = nullptr; }),
         "invalid type: null, expected a string"},
        {"a tag that is no text", with([](Value& v) { v["tags"] = Value::array({"a", 3}); }),
         "invalid type: an integer, expected a string"},
        {"kind and updatedAt missing", with([](Value& v) {
             v.erase("kind");
             v.erase("updatedAt");
         }),
         "missing field `kind`"},
        {"kind capitalised", with([](Value& v) { v["kind"] = "Fact"; }),
         "unknown variant `Fact`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`, `asset`"},
        {"kind with a leading blank", with([](Value& v) { v["kind"] = " fact"; }),
         "unknown variant ` fact`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`, `asset`"},
        {"kind tagged with a value", with([](Value& v) { v["kind"] = {{"task", 1}}; }),
         "invalid type: an integer, expected null for the unit variant `task`"},
        {"kind tagged twice", with([](Value& v) { v["kind"] = {{"task", nullptr}, {"fact", nullptr}}; }),
         "invalid value: 2 members, expected MemoryKind as a map with a single key"},
        {"confidence null", with([](Value& v) { v["confidence"] = nullptr; }),
         "invalid type: null, expected a number"},
        {"revision 1.5", with([](Value& v) { v["revision"] = 1.5; }),
         "invalid type: a floating-point number, expected a 64-bit signed integer"},
        {"revision beyond 64 bits", with([](Value& v) { v["revision"] = std::uint64_t{1} << 63; }),
         "invalid value: integer out of range, expected a 64-bit signed integer"},
        {"counter 1.0", with([](Value& v) { v["hlc"]["counter"] = 1.0; }),
         "invalid type: a floating-point number, expected a 64-bit signed integer"},
        {"clock without nodeId", with([](Value& v) { v["hlc"].erase("nodeId"); }), "missing field `nodeId`"},
        {"provenance of five values", with([](Value& v) {
             v["provenance"] = Value::array({"import", nullptr, "ruvek", "device.desk", "2024-05-01T10:00:00Z"});
         }),
         "",
         [](MemoryRecord& r) { r.provenance.source_kind = "import"; }},
        {"provenance of four values",
         with([](Value& v) { v["provenance"] = Value::array({"import", nullptr, "ruvek", "device.desk"}); }),
         "invalid length 4, expected struct MemoryProvenance with 6 elements"},
        {"provenance without capturedAt", with([](Value& v) { v["provenance"].erase("capturedAt"); }),
         "missing field `capturedAt`"},
        {"evidenceRefs null", with([](Value& v) { v["provenance"]["evidenceRefs"] = nullptr; }),
         "invalid type: null, expected a sequence"},
        {"not a record", [] { return Value("memory"); }, "invalid type: a string, expected struct MemoryRecord"},
        {"array of 23", sample_array, ""},
        {"array of 22", [] {
             Value array = sample_array();
             array.erase(array.size() - 1);
             return array;
         },
         "invalid length 22, expected struct MemoryRecord with 23 elements"},
        {"array of 21 (a defaulted contentHash does not stop the count)", [] {
             Value array = sample_array();
             array.erase(array.size() - 1);
             array.erase(array.size() - 1);
             return array;
         },
         "invalid length 21, expected struct MemoryRecord with 23 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [from_value, from_text] = read_both(c.input());
        if (c.error.empty()) {
            ASSERT_TRUE(from_value.has_value()) << from_value.error();
            ASSERT_TRUE(from_text.has_value()) << from_text.error();
            MemoryRecord expected = sample_record();
            c.expect(expected);
            EXPECT_EQ(*from_value, expected);
            EXPECT_EQ(*from_text, expected);
        } else {
            ASSERT_FALSE(from_value.has_value());
            ASSERT_FALSE(from_text.has_value());
            // A value read prefixes the failing field's path; a text read ends
            // with the position.
            EXPECT_TRUE(from_value.error().ends_with(c.error)) << from_value.error();
            EXPECT_TRUE(from_text.error().starts_with(c.error + " at line 1 column ")) << from_text.error();
        }
    }
}

TEST(MemoryRecordJson, RefusesExtraElementsAndTrailingText) {
    Value array = sample_array();
    array.push_back("extra");
    const std::string text = json::write_compact(array).value();
    const std::size_t extra_at = text.rfind(",\"extra\"") + 1;
    EXPECT_EQ(dispatcher::read_text<MemoryRecord>(text).error(),
              "trailing characters at line 1 column " + std::to_string(extra_at + 1));
    EXPECT_EQ(dispatcher::read_value<MemoryRecord>(array).error(),
              "invalid length 24, expected fewer elements in array");

    EXPECT_EQ(dispatcher::read_text<MemoryRecord>(std::string(SAMPLE_RECORD_TEXT) + " x").error(),
              "trailing characters at line 1 column " + std::to_string(SAMPLE_RECORD_TEXT.size() + 2));
    EXPECT_TRUE(dispatcher::read_text<MemoryRecord>("\n\t " + std::string(SAMPLE_RECORD_TEXT) + "\n").has_value());
}

TEST(MemoryRecordJson, NamesTheRepeatedKeyWithoutItsValue) {
    std::string text(SAMPLE_RECORD_TEXT);
    text.insert(1, R"("memoryId":"secret-value-1234",)");
    const auto read = dispatcher::read_text<MemoryRecord>(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("duplicate field `memoryId` at line 1 column ")) << read.error();
    EXPECT_EQ(read.error().find("secret"), std::string::npos);
}

TEST(MemoryRecordJson, RoundTripsByteForByte) {
    std::mt19937 random(22);
    const std::string pieces[] = {"plain", "ünïcødé", "quote\" and \\ slash /", "tab\tline\nfeed", "\x01\x1f", "日本語",
                                  "emoji 😀", "\u2028 separator"};
    const auto pick = [&] { return pieces[random() % std::size(pieces)]; };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        MemoryRecord record = sample_record();
        record.title = pick();
        record.markdown = pick() + pick();
        record.data = {{pick(), {{"n", static_cast<int>(random() % 1000) - 500}, {"d", (random() % 1000) / 7.0}}},
                       {"list", Value::array({pick(), nullptr, false})}};
        record.kind = static_cast<MemoryKind>(random() % 11);
        record.assertion_state = static_cast<MemoryAssertionState>(random() % 4);
        record.field_classification = static_cast<MemoryFieldClassification>(random() % 3);
        record.confidence = (random() % 1001) / 1000.0;
        record.thread_id = round % 2 == 0 ? std::optional<std::string>(pick()) : std::nullopt;
        record.revision = static_cast<std::int64_t>(random());
        record.hlc.counter = -static_cast<std::int64_t>(random() % 5);
        record.tombstone = round % 3 == 0;

        const std::string first = dispatcher::write_text(record).value();
        const MemoryRecord read = dispatcher::read_text<MemoryRecord>(first).value();
        EXPECT_EQ(read, record);
        EXPECT_EQ(dispatcher::write_text(read).value(), first);
    }
}

TEST(MemoryRecordJson, RefusesToWriteTextThatIsNotUtf8) {
    MemoryRecord record = sample_record();
    record.markdown = "broken \xC3";
    EXPECT_EQ(dispatcher::write_text(record).error(), "Unable to write JSON string: invalid UTF-8");
    EXPECT_FALSE(content_hash_text(record).has_value());
}

TEST(MemoryRecordContentHash, HoldsTheOther22FieldsInCanonicalOrder) {
    EXPECT_EQ(content_hash_text(sample_record()).value(),
              R"({"assertionState":"active","confidence":1.0,"correctionOf":null,"createdAt":"2024-05-01T10:00:00Z",)"
              R"("data":{"key":"drink","nested":{"a":[true,null],"b":1}},"eventId":"event.memory.0001",)"
              R"("fieldClassification":"standard","freshUntil":null,)"
              R"("hlc":{"counter":1,"nodeId":"device.desk","wallTime":"2024-05-01T10:00:00Z"},"kind":"fact",)"
              R"("links":[],"markdown":"Drinks tea\nwith milk","memoryId":"memory.fact.0001",)"
              R"("originDeviceId":"device.desk","projectId":"project.home",)"
              R"("provenance":{"capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[],"originAgentId":"ruvek",)"
              R"("originDeviceId":"device.desk","sourceId":null,"sourceKind":"talix_desktop_operator"},)"
              R"("revision":1,"tags":["drinks","morning"],"threadId":null,"title":"Prefers tea","tombstone":false,)"
              R"("updatedAt":"2024-05-01T10:00:00Z"})");
    EXPECT_EQ(content_hash_value(sample_record()).size(), 22U);

    // Every field but the hash itself changes the hashed text.
    const std::string base = content_hash_text(sample_record()).value();
    const std::function<void(MemoryRecord&)> changes[] = {
        [](MemoryRecord& r) { r.revision = 2; },
        [](MemoryRecord& r) { r.tombstone = true; },
        [](MemoryRecord& r) { r.updated_at = "2024-05-01T10:00:01Z"; },
        [](MemoryRecord& r) { r.hlc.counter = 2; },
        [](MemoryRecord& r) { r.event_id = "event.memory.0002"; },
        [](MemoryRecord& r) { r.provenance.evidence_refs = {"evidence.one"}; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        MemoryRecord record = sample_record();
        changes[i](record);
        EXPECT_NE(content_hash_text(record).value(), base);
    }
    MemoryRecord rehashed = sample_record();
    rehashed.content_hash = "0f";
    EXPECT_EQ(content_hash_text(rehashed).value(), base);
}

TEST(MemoryRecordContentHash, MatchesPythonSortedDumps) {
    std::mt19937 random(7);
    const std::string names[] = {"B", "a", "ab", "é", "z", "日", "A_b", "\x7f"};
    const std::string texts[] = {"x", "ünï\ncødé", "\"q\" \\", "\x02", "😀", "/slash/"};
    std::vector<std::string> written;
    std::vector<std::string> ours;
    for (int round = 0; round < 150; ++round) {
        MemoryRecord record = sample_record();
        Value data = Value::object();
        for (int i = 0; i < 4; ++i) {
            data[names[random() % std::size(names)]] =
                Value{{names[random() % std::size(names)], texts[random() % std::size(texts)]},
                      {"n", Value::array({static_cast<int>(random() % 100), 0.25 * (random() % 9), nullptr})}};
        }
        record.data = data;
        record.title = texts[random() % std::size(texts)];
        record.tags = {texts[random() % std::size(texts)], names[random() % std::size(names)]};
        record.confidence = (random() % 100) / 100.0;
        record.content_hash = "deadbeef";
        written.push_back(dispatcher::write_text(record).value());
        ours.push_back(content_hash_text(record).value());
    }
    const auto python = test::run_oracle("canonical", written, "contentHash");
    ASSERT_EQ(python.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(written[i]);
        EXPECT_EQ(ours[i], python[i]);
    }
}

TEST(MemoryRecordContentHash, IntegersBeyond64BitsKeepTheirDigitsWhicheverPathTheyCameBy) {
    // A record's data came to different texts, and so different hashes,
    // depending on whether it was read from text or from a value tree; both
    // now keep an integer's digits, as Python's reader does.
    const std::vector<std::string> datas = {R"({"k":[184467440737095516151]})", "-99999999999999999999999",
                                            R"([18446744073709551616,1.5,{"n":-9223372036854775809}])"};
    std::vector<std::string> written;
    std::vector<std::string> ours;
    for (const std::string& data : datas) {
        SCOPED_TRACE(data);
        MemoryRecord record = sample_record();
        record.data = json::parse_strict(data).value();
        record.content_hash = "deadbeef";
        const std::string text = dispatcher::write_text(record).value();
        EXPECT_NE(text.find(R"("data":)" + data), std::string::npos) << text;
        const MemoryRecord from_text = dispatcher::read_text<MemoryRecord>(text).value();
        const MemoryRecord from_value = dispatcher::read_value<MemoryRecord>(json::parse_strict(text).value()).value();
        EXPECT_EQ(from_text, from_value);
        EXPECT_EQ(json::write_compact(dispatcher::to_ordered(from_value)).value(), text);
        EXPECT_EQ(content_hash_text(from_text).value(), content_hash_text(from_value).value());
        written.push_back(text);
        ours.push_back(content_hash_text(from_text).value());
    }
    const auto python = test::run_oracle("canonical", written, "contentHash");
    ASSERT_EQ(python.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], python[i]) << written[i];
}

TEST(MemoryRecordOrder, CompetingWritesFollowStampThenDeviceThenEvent) {
    struct Case {
        std::string_view name;
        std::function<void(MemoryRecord&)> left;
        std::function<void(MemoryRecord&)> right;
        std::strong_ordering expected;
    };
    const auto none = [](MemoryRecord&) {};
    const Case cases[] = {
        {"equal", none, none, std::strong_ordering::equal},
        {"later wall time wins", [](MemoryRecord& r) { r.hlc.wall_time = "2024-05-01T10:00:00.000000001Z"; }, none,
         std::strong_ordering::greater},
        {"zero fraction equals whole second; counter decides",
         [](MemoryRecord& r) { r.hlc.wall_time = "2024-05-01T10:00:00.000Z"; },
         [](MemoryRecord& r) { r.hlc.counter = 2; }, std::strong_ordering::less},
        {"device by bytes", [](MemoryRecord& r) { r.origin_device_id = "device.desk2"; }, none,
         std::strong_ordering::greater},
        {"device prefix is smaller", none, [](MemoryRecord& r) { r.origin_device_id = "device.deskx"; },
         std::strong_ordering::less},
        {"event decides between equal devices", [](MemoryRecord& r) { r.event_id = "event.memory.0009"; }, none,
         std::strong_ordering::greater},
        {"stamp before device", [](MemoryRecord& r) { r.origin_device_id = "zzz"; },
         [](MemoryRecord& r) { r.hlc.counter = 9; }, std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRecord left = sample_record();
        MemoryRecord right = sample_record();
        c.left(left);
        c.right(right);
        EXPECT_EQ(compare_competing_writes(left, right).value(), c.expected);
    }
    MemoryRecord bad = sample_record();
    bad.hlc.wall_time = "2024-05-01 10:00:00Z";
    EXPECT_EQ(compare_competing_writes(sample_record(), bad).error(),
              "right.hlc.wallTime must be a strict UTC RFC3339 timestamp");
    bad.hlc.wall_time = "2024-02-30T10:00:00Z";
    EXPECT_EQ(compare_competing_writes(bad, sample_record()).error(),
              "left.hlc.wallTime is invalid: input is out of range");
}

}  // namespace record_test
}  // namespace talix::memory::types
