// Reading the continuity records from stored text, request bytes and parsed
// value trees, with the exact sentences of every refusal, and writing them in
// both output forms.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "envelope_fixture.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::ledger {
namespace decode_test {

enum Form : unsigned { TEXT = 1, TREE = 2, BOTH = TEXT | TREE };

// How the route layer parses a request body: a repeated name keeps the last
// value, and integers beyond 64 bits become doubles as the peers read them.
const json::StrictOptions ROUTE_PARSE{.duplicate_keys = json::DuplicateKeys::last_wins,
                                      .big_integers = json::BigIntegers::nearest_double};

// A JSON object written member by member, so tests can repeat, drop and
// reorder members the way a peer's bytes can.
class Members {
public:
    explicit Members(const json::Ordered& object) {
        for (const auto& [key, value] : object.items()) m_members.emplace_back(key, value.dump());
    }
    Members& set(const std::string& name, const std::string& raw) {
        for (auto& [key, value] : m_members) {
            if (key == name) {
                value = raw;
                return *this;
            }
        }
        return add(name, raw);
    }
    Members& add(const std::string& name, const std::string& raw) {
        m_members.emplace_back(name, raw);
        return *this;
    }
    Members& drop(const std::string& name) {
        std::erase_if(m_members, [&](const auto& m) { return m.first == name; });
        return *this;
    }
    // Puts the named members first, in this order (the record's declaration
    // order for its array form).
    Members& order(const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> sorted;
        for (const auto& name : names) {
            for (const auto& m : m_members) {
                if (m.first == name) sorted.push_back(m);
            }
        }
        for (const auto& m : m_members) {
            if (std::find(names.begin(), names.end(), m.first) == names.end()) sorted.push_back(m);
        }
        m_members = std::move(sorted);
        return *this;
    }
    Members& reverse() {
        std::reverse(m_members.begin(), m_members.end());
        return *this;
    }
    [[nodiscard]] std::string text() const {
        std::string out = "{";
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (i > 0) out += ",";
            out += json::Value(m_members[i].first).dump() + ":" + m_members[i].second;
        }
        return out + "}";
    }
    // The array form: the values in their current order.
    [[nodiscard]] std::string array(std::size_t count) const {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ",";
            out += i < m_members.size() ? m_members[i].second : "null";
        }
        return out + "]";
    }

private:
    std::vector<std::pair<std::string, std::string>> m_members;
};

Members envelope_members() {
    return Members(json::Ordered::parse(to_direct_text(testing::sample_envelope()).value()));
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Row {
    std::string name;
    std::string input;
    unsigned forms;
    std::string error;  // empty: decodes
};

// Text errors end with the position; tree errors are the bare sentence.
template <class T>
void check_rows(const std::vector<Row>& rows, Result<T> (*text)(std::string_view),
                Result<T> (*tree)(const json::Value&)) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.forms & TEXT) != 0 && text != nullptr) {
            SCOPED_TRACE("text");
            const auto read = text(row.input);
            if (row.error.empty()) {
                EXPECT_TRUE(read.has_value()) << read.error();
            } else {
                ASSERT_FALSE(read.has_value());
                EXPECT_TRUE(read.error().starts_with(row.error + " at line ")) << read.error();
            }
        }
        if ((row.forms & TREE) != 0 && tree != nullptr) {
            SCOPED_TRACE("tree");
            // The route layer's parse: a repeated name keeps the last value.
            const auto value = json::parse_strict(row.input, ROUTE_PARSE);
            ASSERT_TRUE(value.has_value()) << value.error();
            const auto read = tree(*value);
            if (row.error.empty()) {
                EXPECT_TRUE(read.has_value()) << read.error();
            } else {
                ASSERT_FALSE(read.has_value());
                EXPECT_EQ(read.error(), row.error);
            }
        }
    }
}

// The text with the member name "eventId" spelt with a \u escape.
std::string escaped_name(std::string text) {
    text.replace(text.find("\"eventId\""), 9, "\"\\u0065ventId\"");
    return text;
}

const std::vector<std::string> PUSH_ORDER = {"protocolId", "version", "messageType", "accountRef", "requestId",
                                             "sourceDeviceId", "streamId", "baseCursor", "events", "blobs"};
const std::vector<std::string> RECEIPT_ORDER = {
    "accountRef", "receiptId", "requestId", "trustedDeviceId", "streamId", "status", "acceptedEventIds",
    "replayedEventIds", "gaps", "conflicts", "baselineAdopted", "adoptedSequence", "createdAt"};

TEST(ContinuityDecoding, EnvelopeTable) {
    const auto m = envelope_members;
    const std::string hlc_array = R"(["2026-03-01T09:15:02.417Z",0,"node.phone"])";
    const std::vector<Row> rows = {
        {"as written", m().text(), BOTH, ""},
        {"reversed with white space", " \n\t" + m().reverse().text() + "\r\n ", BOTH, ""},
        {"escaped member name", escaped_name(m().text()), TEXT, ""},
        {"unknown member with nested object", m().add("note", R"({"a":[{"b":{}}]})").text(), BOTH, ""},
        {"unknown member named twice", m().add("note", "1").add("note", "2").text(), TEXT, ""},
        {"case-different name is unknown", m().drop("eventId").add("EventId", "\"e.one\"").text(), BOTH,
         "missing field `eventId`"},
        {"underscore spelling is unknown", m().drop("eventId").add("event_id", "\"e.one\"").text(), BOTH,
         "missing field `eventId`"},
        {"empty object", "{}", BOTH, "missing field `eventId`"},
        {"lacks hlc and signature", m().drop("hlc").drop("signature").text(), BOTH, "missing field `hlc`"},
        {"lacks causationId", m().drop("causationId").text(), BOTH, "missing field `causationId`"},
        {"causationId null", m().set("causationId", "null").text(), BOTH, "invalid type: null, expected a string"},
        {"correlationId empty", m().set("correlationId", "\"\"").text(), BOTH, ""},
        {"sequence 0", m().set("streamSequence", "0").text(), BOTH, ""},
        {"sequence -5", m().set("streamSequence", "-5").text(), BOTH, ""},
        {"sequence i64 max", m().set("streamSequence", "9223372036854775807").text(), BOTH, ""},
        {"sequence i64 min", m().set("streamSequence", "-9223372036854775808").text(), BOTH, ""},
        {"sequence above i64", m().set("streamSequence", "9223372036854775808").text(), BOTH,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"sequence u64 max", m().set("revision", "18446744073709551615").text(), BOTH,
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"sequence beyond u64", m().set("streamSequence", "18446744073709551616").text(), BOTH,
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"sequence below i64", m().set("streamSequence", "-9223372036854775809").text(), BOTH,
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {"sequence 1.0", m().set("streamSequence", "1.0").text(), BOTH, "invalid type: floating point `1.0`, expected i64"},
        {"sequence 1e3", m().set("streamSequence", "1e3").text(), BOTH,
         "invalid type: floating point `1000.0`, expected i64"},
        {"sequence -0", m().set("streamSequence", "-0").text(), BOTH, "invalid type: floating point `-0.0`, expected i64"},
        {"sequence string", m().set("streamSequence", "\"1\"").text(), BOTH, "invalid type: string, expected i64"},
        {"tombstone 0", m().set("tombstone", "0").text(), BOTH, "invalid type: integer `0`, expected a boolean"},
        {"tombstone string", m().set("tombstone", "\"false\"").text(), BOTH, "invalid type: string, expected a boolean"},
        {"hlc twice", m().add("hlc", hlc_array).text(), TEXT, "duplicate field `hlc`"},
        {"hlc twice as a tree keeps the last", m().add("hlc", hlc_array).text(), TREE, ""},
        {"eventId twice with equal values", m().add("eventId", "\"event.phone.1\"").text(), TEXT,
         "duplicate field `eventId`"},
        {"duplicate refused before its value is read", m().add("eventId", "[[[").text(), TEXT,
         "duplicate field `eventId`"},
        {"top-level null", "null", BOTH, "invalid type: null, expected struct ContinuityEventEnvelope"},
        {"top-level number", "5", BOTH, "invalid type: integer `5`, expected struct ContinuityEventEnvelope"},
        {"top-level string", "\"x\"", BOTH, "invalid type: string, expected struct ContinuityEventEnvelope"},
        {"array of 14", m().array(14), BOTH, ""},
        {"array of 13", m().array(13), BOTH, "invalid length 13, expected struct ContinuityEventEnvelope with 14 elements"},
        {"empty array", "[]", BOTH, "invalid length 0, expected struct ContinuityEventEnvelope with 14 elements"},
        {"array of 15 as text", m().array(15), TEXT, "trailing characters"},
        {"array of 15 as a tree", m().array(15), TREE, "invalid length 15, expected fewer elements in array"},
        {"array with trailing comma", m().array(14).insert(m().array(14).size() - 1, ","), TEXT, "trailing comma"},
        {"hlc as array", m().set("hlc", hlc_array).text(), BOTH, ""},
        {"hlc array of 2", m().set("hlc", R"(["2026-03-01T09:15:02Z",0])").text(), BOTH,
         "invalid length 2, expected struct ContinuityHlc with 3 elements"},
        {"hlc array of 4 as text", m().set("hlc", R"(["w",0,"n",1])").text(), TEXT, "trailing characters"},
        {"hlc array of 4 as a tree", m().set("hlc", R"(["w",0,"n",1])").text(), TREE,
         "invalid length 4, expected fewer elements in array"},
        {"hlc array starting with the counter", m().set("hlc", R"([0,"w","n"])").text(), BOTH,
         "invalid type: integer `0`, expected a string"},
        {"hlc string", m().set("hlc", "\"x\"").text(), BOTH, "invalid type: string, expected struct ContinuityHlc"},
        {"hlc with an extra nested member", m().set("hlc", R"({"wallTime":"w","counter":0,"nodeId":"n","x":{"y":[]}})").text(),
         BOTH, ""},
        {"hlc with only wallTime", m().set("hlc", R"({"wallTime":"w"})").text(), BOTH, "missing field `counter`"},
        {"hlc wallTime null", m().set("hlc", R"({"wallTime":null,"counter":0,"nodeId":"n"})").text(), BOTH,
         "invalid type: null, expected a string"},
        {"hlc WallTime spelling", m().set("hlc", R"({"WallTime":"w","counter":0,"nodeId":"n"})").text(), BOTH,
         "missing field `wallTime`"},
        {"hlc counter above i64", m().set("hlc", R"({"wallTime":"w","counter":9223372036854775808,"nodeId":"n"})").text(),
         BOTH, "invalid value: integer `9223372036854775808`, expected i64"},
        {"hlc counter negative", m().set("hlc", R"({"wallTime":"w","counter":-1,"nodeId":"n"})").text(), BOTH, ""},
        {"origin empty", m().set("origin", "{}").text(), BOTH, "missing field `accountRef`"},
        {"integrity without previous hash", m().set("integrity", R"({"hashAlgorithm":"sha256","contentHash":"c"})").text(),
         BOTH, ""},
        {"previous hash a number",
         m().set("integrity", R"({"hashAlgorithm":"sha256","contentHash":"c","previousEventHash":5})").text(), BOTH,
         "invalid type: integer `5`, expected a string"},
        {"integrity array of 2", m().set("integrity", R"(["sha256","c"])").text(), BOTH,
         "invalid length 2, expected struct ContinuityIntegrity with 3 elements"},
        {"integrity array of 3 ending null", m().set("integrity", R"(["sha256","c",null])").text(), BOTH, ""},
        {"payload without data", m().set("payload", R"({"domain":"d","eventType":"t","entityId":"e"})").text(), BOTH,
         "missing field `data`"},
        {"payload data null", m().set("payload", R"({"domain":"d","eventType":"t","entityId":"e","data":null})").text(),
         BOTH, ""},
        {"signature ES256", m().set("signature", R"({"algorithm":"ES256","keyId":"k","value":"v"})").text(), BOTH, ""},
        {"data nesting at the budget",
         m().set("payload", R"({"domain":"d","eventType":"t","entityId":"e","data":)" + nested_arrays(125) + "}").text(),
         TEXT, ""},
        {"data nesting past the budget",
         m().set("payload", R"({"domain":"d","eventType":"t","entityId":"e","data":)" + nested_arrays(126) + "}").text(),
         TEXT, "recursion limit exceeded"},
        {"skipped member nesting past the budget", m().add("deep", nested_arrays(400)).text(), TEXT, ""},
        {"skipped member must be well-formed", m().add("deep", "[1,]").text(), TEXT, "trailing comma"},
        {"unterminated", m().text().substr(0, 40), TEXT, "EOF while parsing a string"},
        {"empty text", "", TEXT, "EOF while parsing a value"},
        {"second value after the envelope", m().text() + " {}", TEXT, "trailing characters"},
        {"control character in a string", m().set("eventId", "\"a\tb\"").text(), TEXT,
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"invalid UTF-8 in a string", m().set("eventId", "\"a\xC3(\"").text(), TEXT, "invalid unicode code point"},
        {"lone surrogate escape", m().set("eventId", "\"\\ud800\"").text(), TEXT, "invalid unicode code point"},
    };
    check_rows<ContinuityEventEnvelope>(rows, decode_envelope_text, decode_envelope_tree);
}

TEST(ContinuityDecoding, TreeVisitsMembersInNameOrderAndTextInDocumentOrder) {
    const std::string text = envelope_members().set("streamSequence", "\"x\"").set("causationId", "null").text();
    const auto from_text = decode_envelope_text(text);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_TRUE(from_text.error().starts_with("invalid type: string, expected i64 at line 1 column "));
    const auto from_tree = decode_envelope_tree(json::parse_strict(text, ROUTE_PARSE).value());
    EXPECT_EQ(from_tree.error(), "invalid type: null, expected a string");
}

// A tree parsed with the digits of a big integer kept: the integer member
// refuses it as the peers' readers do, as a floating-point value.
TEST(ContinuityDecoding, BigIntegerKeptAsDigitsIsRefusedAsFloatingPoint) {
    const auto value = json::parse_strict(envelope_members().set("revision", "18446744073709551616").text()).value();
    EXPECT_EQ(decode_envelope_tree(value).error(), "invalid type: floating point `18446744073709551616`, expected i64");
}

TEST(ContinuityDecoding, TextErrorsNameLineAndColumn) {
    const auto read = decode_envelope_text("{\n  \"eventId\": 5\n}");
    EXPECT_EQ(read.error(), "invalid type: integer `5`, expected a string at line 2 column 14");
}

TEST(ContinuityDecoding, EveryFormReadsTheSameRecordAndTheHashIgnoresTheForm) {
    auto sealed = testing::sample_envelope(3);
    sealed.integrity.previous_event_hash = std::string(64, 'c');
    testing::seal(sealed, testing::test_seed());
    const std::string written = to_direct_text(sealed).value();
    const Members members(json::Ordered::parse(written));
    const std::vector<std::string> inputs = {written, Members(members).reverse().text(), members.array(14),
                                              Members(members).add("note", R"({"signature":"x"})").text()};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto from_text = decode_envelope_text(input);
        ASSERT_TRUE(from_text.has_value()) << from_text.error();
        EXPECT_EQ(*from_text, sealed);
        const auto from_tree = decode_envelope_tree(json::parse_strict(input, ROUTE_PARSE).value());
        ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
        EXPECT_EQ(*from_tree, sealed);
        EXPECT_EQ(continuity_content_hash(*from_text).value(), sealed.integrity.content_hash);
        EXPECT_EQ(to_direct_text(*from_text).value(), written);
    }
}

TEST(ContinuityDecoding, DataKeepsTheLastOfARepeatedNameAndExactIntegers) {
    const std::string text = envelope_members()
                                 .set("payload", R"({"domain":"d","eventType":"t","entityId":"e",
                                     "data":{"k":1,"k":2,"u":18446744073709551615,"f":1.5,"n":-0}})")
                                 .text();
    const auto read = decode_envelope_text(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& data = read->payload.data;
    EXPECT_EQ(data["k"], 2);
    EXPECT_TRUE(data["u"].is_number_unsigned());
    EXPECT_EQ(data["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE(data["f"].is_number_float());
    EXPECT_TRUE(data["n"].is_number_float());
}

TEST(ContinuityDecoding, OutputFormsWriteEveryMemberInTheirOrder) {
    const auto e = testing::sample_envelope();
    const std::string direct = to_direct_text(e).value();
    EXPECT_TRUE(direct.starts_with(R"({"eventId":"event.phone.1","streamId":"stream.phone","streamSequence":1,"hlc":{"wallTime":)"));
    EXPECT_NE(direct.find(R"("integrity":{"hashAlgorithm":"sha256","contentHash":"","previousEventHash":null})"),
              std::string::npos);
    EXPECT_TRUE(json::write_compact(to_value(e)).value().starts_with(R"({"causationId":"cause.one","correlationId")"));

    ContinuityCursor cursor{"stream.a", 4, std::nullopt, std::nullopt, "cursor_0123456789abcdef"};
    EXPECT_EQ(to_direct_text(cursor).value(),
              R"({"streamId":"stream.a","lastSequence":4,"lastEventId":null,"lastHlc":null,"opaque":"cursor_0123456789abcdef"})");
    EXPECT_EQ(json::write_compact(to_value(cursor)).value(),
              R"({"lastEventId":null,"lastHlc":null,"lastSequence":4,"opaque":"cursor_0123456789abcdef","streamId":"stream.a"})");

    ContinuityGap gap{"account.42", "stream.a", 5, 9, 5, 8};
    EXPECT_EQ(to_direct_text(gap).value(),
              R"({"streamId":"stream.a","expectedSequence":5,"observedSequence":9,"missingFrom":5,"missingThrough":8})");
    EXPECT_FALSE(to_value(gap).contains("accountRef"));

    ContinuityAppendReceipt receipt;
    EXPECT_NE(to_direct_text(receipt).value().find(R"("baselineAdopted":false,"adoptedSequence":null,"createdAt":"")"),
              std::string::npos);
}

TEST(ContinuityDecoding, PushTable) {
    auto envelope_text = to_direct_text(testing::sample_envelope()).value();
    const auto push = [&](const std::string& extra_events = "") {
        return Members(json::Ordered::parse(std::string(R"({"protocolId":"corvantis.continuity.sync.v1","version":1,)") +
                                            R"("messageType":"push","accountRef":"account.42","requestId":"request.one",)" +
                                            R"("sourceDeviceId":"device.phone","streamId":"stream.phone","events":[)" +
                                            envelope_text + extra_events + "]}"));
    };
    const std::string cursor = R"({"streamId":"stream.phone","lastSequence":0,"opaque":"cursor_00"})";
    const std::string no_payload = Members(json::Ordered::parse(envelope_text)).drop("payload").text();
    const std::vector<Row> rows = {
        {"minimal", push().text(), BOTH, ""},
        {"baseCursor null", push().add("baseCursor", "null").text(), BOTH, ""},
        {"baseCursor twice", push().add("baseCursor", "null").add("baseCursor", cursor).text(), TEXT,
         "duplicate field `baseCursor`"},
        {"baseCursor twice as a tree", push().add("baseCursor", "null").add("baseCursor", cursor).text(), TREE, ""},
        {"blobs null", push().add("blobs", "null").text(), BOTH, "invalid type: null, expected struct ContinuityBlobBatch"},
        {"blobs without chunks", push().add("blobs", R"({"manifests":[]})").text(), BOTH, "missing field `chunks`"},
        {"blobs empty lists", push().add("blobs", R"({"manifests":[],"chunks":[{"a":1}]})").text(), BOTH, ""},
        {"events an object", push().set("events", "{}").text(), BOTH, "invalid type: map, expected a sequence"},
        {"third event lacks payload", push("," + envelope_text + "," + no_payload).text(), BOTH, "missing field `payload`"},
        {"StreamId spelling", push().drop("streamId").add("StreamId", "\"s\"").text(), BOTH, "missing field `streamId`"},
        {"version 1.0", push().set("version", "1.0").text(), BOTH, "invalid type: floating point `1.0`, expected i64"},
        {"version string", push().set("version", "\"1\"").text(), BOTH, "invalid type: string, expected i64"},
        {"version 2 decodes", push().set("version", "2").text(), BOTH, ""},
        {"lacks accountRef and events", push().drop("accountRef").drop("events").text(), BOTH,
         "missing field `accountRef`"},
        {"empty events", push().set("events", "[]").text(), BOTH, ""},
        {"unknown deep member", push().add("x", nested_arrays(100)).text(), BOTH, ""},
        {"array of 9", push().add("baseCursor", "null").order(PUSH_ORDER).array(9), BOTH, ""},
        {"array of 8", push().add("baseCursor", "null").order(PUSH_ORDER).array(8), BOTH,
         "invalid length 8, expected struct ContinuityPush with 10 elements"},
        {"array of 7", push().order(PUSH_ORDER).array(7), BOTH,
         "invalid length 8, expected struct ContinuityPush with 10 elements"},
        {"trailing line feed", push().text() + "\n", TEXT, ""},
        {"second value", push().text() + "[]", TEXT, "trailing characters"},
        {"events not an array", push().set("events", "5").text(), BOTH, "invalid type: integer `5`, expected a sequence"},
    };
    check_rows<ContinuityPush>(rows, decode_push_bytes, decode_push_tree);
    const auto read = decode_push_bytes(push().add("baseCursor", "null").order(PUSH_ORDER).array(9));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->blobs.manifests.empty() && read->blobs.chunks.empty());
    EXPECT_FALSE(read->base_cursor.has_value());
    const auto tree = decode_push_tree(json::parse_strict(push().add("baseCursor", "null").add("baseCursor", cursor).text(),
                                                          ROUTE_PARSE)
                                           .value());
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE(tree->base_cursor.has_value());
    EXPECT_EQ(tree->base_cursor->opaque, "cursor_00");
}

TEST(ContinuityDecoding, PullRequestTable) {
    const auto pull = [] {
        return Members(json::Ordered::parse(
            R"({"protocolId":"corvantis.continuity.sync.v1","version":1,"messageType":"pull","accountRef":"account.42",
                "requestId":"request.one","requestingDeviceId":"device.phone",
                "cursors":[{"streamId":"stream.a","lastSequence":0,"opaque":"cursor_00"}],"limit":10})"));
    };
    const std::vector<Row> rows = {
        {"complete", pull().text(), TREE, ""},
        {"empty cursors", pull().set("cursors", "[]").text(), TREE, ""},
        {"limit -1", pull().set("limit", "-1").text(), TREE, ""},
        {"limit 1.5", pull().set("limit", "1.5").text(), TREE, "invalid type: floating point `1.5`, expected i64"},
        {"cursor without opaque", pull().set("cursors", R"([{"streamId":"s","lastSequence":0}])").text(), TREE,
         "missing field `opaque`"},
        {"array of 8", pull().array(8), TREE, ""},
        {"array of 7", pull().array(7), TREE, "invalid length 7, expected struct ContinuityPullRequest with 8 elements"},
        {"a string", "\"pull\"", TREE, "invalid type: string, expected struct ContinuityPullRequest"},
    };
    check_rows<ContinuityPullRequest>(rows, nullptr, decode_pull_request_tree);
}

TEST(ContinuityDecoding, CursorTable) {
    const std::vector<Row> rows = {
        {"lastEventId null", R"({"streamId":"s","lastSequence":1,"lastEventId":null,"opaque":"cursor_00"})", BOTH, ""},
        {"without optional members", R"({"streamId":"s","lastSequence":1,"opaque":"cursor_00"})", BOTH, ""},
        {"without opaque", R"({"streamId":"s","lastSequence":1})", BOTH, "missing field `opaque`"},
        {"streamId twice", R"({"streamId":"s","streamId":"s","lastSequence":1,"opaque":"o"})", TEXT,
         "duplicate field `streamId`"},
        {"lastHlc empty", R"({"streamId":"s","lastSequence":1,"lastHlc":{},"opaque":"o"})", BOTH,
         "missing field `wallTime`"},
        {"lastHlc string", R"({"streamId":"s","lastSequence":1,"lastHlc":"x","opaque":"o"})", BOTH,
         "invalid type: string, expected struct ContinuityHlc"},
        {"array with nulls", R"(["s",1,null,null,"o"])", BOTH, ""},
        {"array of 4", R"(["s",1,null,null])", BOTH, "invalid length 4, expected struct ContinuityCursor with 5 elements"},
        {"negative sequence decodes", R"({"streamId":"s","lastSequence":-1,"opaque":"o"})", BOTH, ""},
    };
    check_rows<ContinuityCursor>(rows, decode_cursor_text, decode_cursor_tree);
    EXPECT_EQ(decode_cursor_text(R"({"streamId":"s","lastSequence":1,"lastEventId":null,"opaque":"cursor_00"})").value(),
              decode_cursor_text(R"({"opaque":"cursor_00","lastSequence":1,"streamId":"s"})").value());
}

std::string receipt_text(const std::string& members_after_status = "") {
    return std::string(R"({"accountRef":"account.42","receiptId":"receipt.continuity.000000000000000000000000",)") +
           R"("requestId":"request.one","trustedDeviceId":"device.phone","status":"accepted",)" +
           R"("acceptedEventIds":["e.one"],"replayedEventIds":[],"gaps":[],"conflicts":[],)" +
           R"("createdAt":"2026-03-01T09:15:02Z")" + members_after_status + "}";
}

std::string conflict_text(const std::string& detail = "null") {
    return R"({"conflictId":"conflict.event-id.000000000000000000000000","kind":"event-id","entityId":"e",)"
           R"("revision":1,"candidateEventIds":["e.one"],"winnerEventId":"e.one","rule":"event-id-hash-mismatch",)"
           R"("retained":true,"detail":)" +
           detail + "}";
}

std::string ack_text(const std::string& extra = "") {
    return std::string(R"({"protocolId":"corvantis.continuity.sync.v1","version":1,"messageType":"ack",)") +
           R"("accountRef":"account.42","ackId":"ack.one","deviceId":"device.phone","streamId":"stream.a",)" +
           R"("acceptedThroughSequence":2,"eventIds":["e.one"],)" +
           R"("cursor":{"streamId":"stream.a","lastSequence":2,"opaque":"cursor_00"})" + extra + "}";
}

TEST(ContinuityDecoding, AppendReceiptTable) {
    const auto receipt = [] { return Members(json::Ordered::parse(receipt_text())); };
    const auto full_receipt = [&] {
        return receipt()
            .set("streamId", "\"stream.a\"")
            .set("baselineAdopted", "false")
            .set("adoptedSequence", "null")
            .order(RECEIPT_ORDER);
    };
    const auto with_conflict_detail = [&](const std::string& detail) {
        return receipt().set("conflicts", "[" + conflict_text(detail) + "]").text();
    };
    const std::vector<Row> rows = {
        {"without defaulted members", receipt_text(), TEXT, ""},
        {"adoptedSequence null", receipt_text(R"(,"adoptedSequence":null)"), TEXT, ""},
        {"streamId null", receipt_text(R"(,"streamId":null)"), TEXT, "invalid type: null, expected a string"},
        {"baselineAdopted null", receipt_text(R"(,"baselineAdopted":null)"), TEXT,
         "invalid type: null, expected a boolean"},
        {"empty object", "{}", TEXT, "missing field `accountRef`"},
        {"AccountRef spelling", receipt().drop("accountRef").add("AccountRef", "\"a\"").text(), TEXT,
         "missing field `accountRef`"},
        {"repeated with equal value", receipt().add("status", "\"accepted\"").text(), TEXT, "duplicate field `status`"},
        {"repeated defaulted member", receipt_text(R"(,"streamId":"s","streamId":"s")"), TEXT,
         "duplicate field `streamId`"},
        {"unknown member twice", receipt_text(R"(,"x":1,"x":[2])"), TEXT, ""},
        {"unknown member malformed", receipt_text(R"(,"x":[1 2])"), TEXT, "expected `,` or `]`"},
        {"gap without streamId", receipt().set("gaps", R"([{"expectedSequence":1}])").text(), TEXT,
         "missing field `streamId`"},
        {"adoptedSequence 1.0", receipt_text(R"(,"adoptedSequence":1.0)"), TEXT,
         "invalid type: floating point `1.0`, expected i64"},
        {"adoptedSequence 1e3", receipt_text(R"(,"adoptedSequence":1e3)"), TEXT,
         "invalid type: floating point `1000.0`, expected i64"},
        {"adoptedSequence i64 max", receipt_text(R"(,"adoptedSequence":9223372036854775807)"), TEXT, ""},
        {"adoptedSequence above i64", receipt_text(R"(,"adoptedSequence":9223372036854775808)"), TEXT,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"followed by white space", receipt_text() + " \n\r\t", TEXT, ""},
        {"followed by a character", receipt_text() + " x", TEXT, "trailing characters"},
        {"detail at the budget", with_conflict_detail(nested_arrays(124)), TEXT, ""},
        {"detail past the budget", with_conflict_detail(nested_arrays(125)), TEXT, "recursion limit exceeded"},
        {"skipped member past the budget counts", receipt_text(R"(,"x":)" + nested_arrays(127)), TEXT,
         "recursion limit exceeded"},
        {"array of 13", full_receipt().array(13), TEXT, ""},
        {"array of 11", full_receipt().array(11), TEXT,
         "invalid length 12, expected struct ContinuityAppendReceipt with 13 elements"},
        {"array of 10", full_receipt().array(10), TEXT,
         "invalid length 12, expected struct ContinuityAppendReceipt with 13 elements"},
    };
    check_rows<ContinuityAppendReceipt>(rows, decode_append_receipt_text, nullptr);
    const auto read = decode_append_receipt_text(receipt_text()).value();
    EXPECT_EQ(read.stream_id, "");
    EXPECT_FALSE(read.baseline_adopted);
    EXPECT_FALSE(read.adopted_sequence.has_value());
}

TEST(ContinuityDecoding, ConflictReceiptTable) {
    const auto conflict = [] { return Members(json::Ordered::parse(conflict_text())); };
    const std::vector<Row> rows = {
        {"detail null", conflict_text(), TEXT, ""},
        {"detail object", conflict_text(R"({"rejected":true})"), TEXT, ""},
        {"without detail", conflict().drop("detail").text(), TEXT, "missing field `detail`"},
        {"retained string", conflict().set("retained", "\"true\"").text(), TEXT, "invalid type: string, expected a boolean"},
        {"array of 8", conflict().array(8), TEXT,
         "invalid length 8, expected struct ContinuityConflictReceipt with 9 elements"},
        {"array of 9", conflict().array(9), TEXT, ""},
    };
    check_rows<ContinuityConflictReceipt>(rows, decode_conflict_receipt_text, nullptr);
}

TEST(ContinuityDecoding, AckTable) {
    const auto ack = [] { return Members(json::Ordered::parse(ack_text())); };
    const std::string eleven = ack().add("gaps", "[]").array(11);
    const std::vector<Row> rows = {
        {"without gaps", ack_text(), BOTH, ""},
        {"gaps null", ack_text(R"(,"gaps":null)"), BOTH, "invalid type: null, expected a sequence"},
        {"gap without accountRef", ack_text(R"(,"gaps":[{"streamId":"s","expectedSequence":1,"observedSequence":3,"missingFrom":1,"missingThrough":2}])"),
         BOTH, ""},
        {"gap empty object", ack_text(R"(,"gaps":[{}])"), BOTH, "missing field `streamId`"},
        {"gap empty array", ack_text(R"(,"gaps":[[]])"), BOTH, "invalid length 1, expected struct ContinuityGap with 6 elements"},
        {"without cursor", ack().drop("cursor").text(), BOTH, "missing field `cursor`"},
        {"cursor null", ack().set("cursor", "null").text(), BOTH, "invalid type: null, expected struct ContinuityCursor"},
        {"repeated member as text", ack_text(R"(,"ackId":"ack.one")"), TEXT, "duplicate field `ackId`"},
        {"repeated member as a tree", ack_text(R"(,"ackId":"ack.two")"), TREE, ""},
        {"array of 10", ack().array(10), BOTH, ""},
        {"array of 11", eleven, BOTH, ""},
        {"array of 12 as text", ack().add("gaps", "[]").array(12), TEXT, "trailing characters"},
        {"array of 12 as a tree", ack().add("gaps", "[]").array(12), TREE,
         "invalid length 12, expected fewer elements in array"},
        {"array of 11 with trailing comma", eleven.substr(0, eleven.size() - 1) + ",]", TEXT, "trailing comma"},
    };
    check_rows<ContinuityAck>(rows, decode_ack_text, decode_ack_tree);
    EXPECT_TRUE(decode_ack_text(ack_text()).value().gaps.empty());
}

TEST(ContinuityDecoding, EqualityOfAcknowledgementsCoversGapsAndTheirAccount) {
    const auto a = decode_ack_text(ack_text(R"(,"gaps":[{"accountRef":"account.1","streamId":"s","expectedSequence":1,"observedSequence":3,"missingFrom":1,"missingThrough":2}])")).value();
    auto b = a;
    EXPECT_EQ(a, b);
    b.gaps[0].account_ref = "account.2";
    EXPECT_NE(a, b);
    b = a;
    b.cursor.opaque = "cursor_01";
    EXPECT_NE(a, b);
}

TEST(ContinuityDecoding, EnvelopeListFromBytes) {
    const std::string one = to_direct_text(testing::sample_envelope()).value();
    const struct {
        std::string input;
        std::string error;
        std::size_t count;
    } cases[] = {
        {"[]", "", 0},
        {"[" + one + "," + one + "]", "", 2},
        {"{}", "invalid type: map, expected a sequence", 0},
        {"[" + one + ",]", "trailing comma", 0},
        {"[" + one + " " + one + "]", "expected `,` or `]`", 0},
        {"", "EOF while parsing a value", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        const auto read = decode_envelope_list_bytes(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->size(), c.count);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().starts_with(c.error + " at line ")) << read.error();
        }
    }
}

ContinuityEventEnvelope keyed(std::string stream, std::int64_t sequence, std::string occurred, std::string id) {
    ContinuityEventEnvelope e;
    e.stream_id = std::move(stream);
    e.stream_sequence = sequence;
    e.occurred_at = std::move(occurred);
    e.event_id = std::move(id);
    return e;
}

TEST(ContinuityDecoding, PullPageOrderIsStableOverFourKeys) {
    std::vector<ContinuityEventEnvelope> events = {
        keyed("stream.b", 1, "t", "b1"),
        keyed("stream.a", 10, "t", "a10"),
        keyed("stream.a", 9, "t", "a9"),
        keyed("stream.a.x", 1, "t", "ax"),
        keyed("stream.B", 1, "t", "B"),
        keyed("stream.a", -1, "t", "a-1"),
        keyed("stream.a", 0, "2025-01-01T00:00:00Z", "z"),
        keyed("stream.a", 0, "2025-01-01T00:00:00.500Z", "y"),
        keyed("stream.a", 0, "2025-01-01T00:00:00Z", "a"),
        keyed("stream.c", 1, "t", "same"),
    };
    auto twin = keyed("stream.c", 1, "t", "same");
    twin.entity_id = "second";
    events.push_back(twin);
    sort_pull_page(events);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a-1", "y", "a", "z", "a9", "a10", "ax", "b1", "same", "same"}));
    EXPECT_EQ(events.back().entity_id, "second");
}

TEST(ContinuityDecoding, SelectionByEventIdKeepsInputOrderAndRepeats) {
    const std::vector<ContinuityEventEnvelope> events = {keyed("s", 1, "t", "e.one"), keyed("s", 2, "t", "e.two"),
                                                         keyed("s", 3, "t", "e.one"), keyed("s", 4, "t", "E.ONE")};
    const auto picked = select_by_event_id(events, {"e.one"});
    ASSERT_EQ(picked.size(), 2U);
    EXPECT_EQ(picked[0].stream_sequence, 1);
    EXPECT_EQ(picked[1].stream_sequence, 3);
    EXPECT_TRUE(select_by_event_id(events, {}).empty());
}

TEST(ContinuityDecoding, ReceiptStatusFollowsItsOrder) {
    ContinuityAppendReceipt r;
    EXPECT_EQ(append_receipt_status(r), "replayed");
    r.accepted_event_ids = {"e.one"};
    EXPECT_EQ(append_receipt_status(r), "accepted");
    r.conflicts.emplace_back();
    EXPECT_EQ(append_receipt_status(r), "accepted-with-conflicts");
    r.accepted_event_ids.clear();
    EXPECT_EQ(append_receipt_status(r), "conflict");
    r.gaps.emplace_back();
    EXPECT_EQ(append_receipt_status(r), "gap-detected");
}

}  // namespace decode_test
}  // namespace talix::ondova::ledger
