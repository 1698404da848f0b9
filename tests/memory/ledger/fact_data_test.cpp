// The card's one-pass reading of a record's data against SQLite's JSON
// functions, which decide every text the pass leaves to them: whenever the
// pass answers, it answers as they do.
#include "memory/ledger/fact_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sqlite.h"

namespace talix::memory::ledger {
namespace fact_data_test {

TEST(ReadFactData, AnswersAsSqlitesJsonFunctionsWheneverItAnswers) {
    auto db = storage::Connection::open(":memory:");
    ASSERT_TRUE(db) << db.error();
    struct Case {
        std::string text;
        bool read;  // whether the pass answers itself
    };
    const std::vector<Case> cases{
        {R"({"type":"profile_fact","key":"hobby","value":"flies kites"})", true},
        {R"({"type":"profile_fact","key":"pet_name","sourceAgent":"ruvek","sourceKind":"talix_desktop_operator"})", true},
        {R"( { "type" : "profile_fact" , "key" : "k" } )", true},
        {"{\n\t\"type\":\"profile_fact\",\r\n\"value\":\"v\"}", true},
        {R"({})", true},
        {R"({"type":"other","key":"k"})", true},
        {R"({"type":["profile_fact"],"key":"k"})", true},
        {R"({"key":1,"value":null,"sourceAgent":true,"provenance":false,"confidence":-0.5e+3,"reason":{},"scope":[]})",
         true},
        {R"({"key":"first","key":"second","type":"profile_fact"})", true},
        {R"({"type":"x","type":"profile_fact"})", true},
        {R"({"key":2,"key":"later string","type":"profile_fact"})", true},
        {R"({"type":"profile_fact","value":"q\"b\\s\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})", true},
        {R"({"type":"profile\u005ffact","key":"escaped type"})", true},
        {"{\"type\":\"profile_fact\",\"value\":\"caf\xc3\xa9 \xe2\x82\xac\"}", true},
        {R"({"meta":{"type":"profile_fact","a":[1,2,{"b":"c"}]},"type":"profile_fact","key":"nested"})", true},
        {R"({"n":[0,-0,1.5,2e10,3E-2,-0.0],"type":"profile_fact"})", true},
        // Left to SQLite: escaped keys, NUL and lone surrogates, JSON5, other
        // white space, malformed text, a non-object at the top.
        {R"({"t\u0079pe":"profile_fact","key":"k"})", false},
        {R"({"type":"profile_fact","value":"a\u0000b"})", false},
        {R"({"type":"profile_fact","value":"\ud800"})", false},
        {R"({"type":"profile_fact","value":"\udc00x"})", false},
        {R"({"type":"profile_fact","key":"k",})", false},
        {R"({type:"profile_fact"})", false},
        {R"({"type":'profile_fact'})", false},
        {R"({"type":"profile_fact","n":0x10})", false},
        {R"({"type":"profile_fact","n":.5})", false},
        {R"({"type":"profile_fact","n":01})", false},
        {R"({"type":"profile_fact","n":Infinity})", false},
        {"{\"type\":\"profile_fact\"}\x0b", false},
        {"{\"type\":\"profile_fact\",\"value\":\"tab\there\"}", false},
        {R"(["profile_fact"])", false},
        {R"("profile_fact")", false},
        {R"({"type":"profile_fact"} {})", false},
        {R"({"type":"profile_fact")", false},
        {R"({"type":"profile_fact","value":"open)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_fact_data(c.text);
        EXPECT_EQ(read.has_value(), c.read);
        if (!read) continue;
        const auto expected = fact_data_by_sqlite(*db, c.text);
        ASSERT_TRUE(expected) << expected.error();
        const FactDataRead& want = *expected;
        EXPECT_EQ(read->profile_fact, want.profile_fact);
        EXPECT_EQ(read->data.key, want.data.key);
        EXPECT_EQ(read->data.value, want.data.value);
        EXPECT_EQ(read->data.source_agent, want.data.source_agent);
        EXPECT_EQ(read->data.provenance, want.data.provenance);
        EXPECT_EQ(read->data.confidence, want.data.confidence);
        EXPECT_EQ(read->data.reason, want.data.reason);
        EXPECT_EQ(read->data.scope, want.data.scope);
        EXPECT_EQ(read->data.source_kind, want.data.source_kind);
    }
}

}  // namespace fact_data_test
}  // namespace talix::memory::ledger
