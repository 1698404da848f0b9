// The engine's pure pieces: value identity and digests (storage types kept
// apart, NaN never equal), JSON forms of values, derived ids, the title cut,
// quoting and labels, the planHash bytes against an independent encoder's,
// and the IdMove reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "account_transfer/transform.h"
#include "account_transfer/values.h"

namespace talix::account_transfer::migrate {
namespace values_test {

const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Blob blob(std::string_view bytes) { return Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}; }

TEST(TransferValues, OneTextAndBlobAndRealOfTheSameLookAreFourDifferentValues) {
    const std::vector<SqlValue> values = {std::int64_t{1}, 1.0, std::string("1"), blob("1"), std::monostate{},
                                          std::string(), blob("")};
    const std::vector<std::size_t> at0 = {0};
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << " vs " << j);
            EXPECT_EQ(same_value(values[i], values[j]), i == j);
            EXPECT_EQ(digest_row({values[i]}, at0) == digest_row({values[j]}, at0), i == j);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(same_value(nan, nan));
    const Identity by_row{IdentityKind::ByRow, {}};
    EXPECT_FALSE(same(by_row, {0}, {nan}, {nan}));
    EXPECT_TRUE(same(Identity{IdentityKind::ByKey, {}}, {0}, {nan}, {std::int64_t{3}}));
    EXPECT_TRUE(same(by_row, {}, {std::int64_t{1}}, {std::int64_t{2}}));
}

TEST(TransferValues, DigestEncodingAndGroupHashFollowTheirByteRules) {
    // 0x01 then 8 bytes little-endian of 1, hashed: computed independently.
    EXPECT_EQ(digest_row_hex({std::int64_t{1}}, std::vector<std::size_t>{0}),
              "46f8ec5a439c92e1df8299e1a4432a7ee172d8496b5e33e0a35a7b67163371b5");
    EXPECT_EQ(group_hash(std::vector<std::string>{}), EMPTY_SHA256);
    EXPECT_EQ(group_hash(std::vector<std::string>{"b", "a"}), group_hash(std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(group_hash(std::vector<std::string>{"a", "b"}), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
}

TEST(TransferValues, JsonFormsOfValues) {
    EXPECT_EQ(value_to_json(std::numeric_limits<double>::quiet_NaN()), nullptr);
    EXPECT_EQ(value_to_json(std::numeric_limits<double>::infinity()), nullptr);
    EXPECT_EQ(value_to_json(blob("")), EMPTY_SHA256);
    EXPECT_EQ(value_to_json(std::int64_t{-4}), -4);
    EXPECT_EQ(value_to_json(std::string("x")), "x");
    EXPECT_TRUE(std::holds_alternative<double>(json_to_value(json::Value(18446744073709551615ULL))));
    EXPECT_EQ(json_to_value(json::Value(true)), SqlValue(std::int64_t{1}));
    EXPECT_EQ(json_to_value(json::Value(9223372036854775807LL)), SqlValue(std::int64_t{9223372036854775807LL}));
    EXPECT_EQ(json_to_value(json::Value(-3)), SqlValue(std::int64_t{-3}));
    EXPECT_EQ(json_to_value(json::Value(2.5)), SqlValue(2.5));
    EXPECT_EQ(json_to_value(json::Value::array()), SqlValue(std::monostate{}));
    auto big = json::parse_strict("[184467440737095516160]");
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(std::holds_alternative<double>(json_to_value((*big)[0])));
}

TEST(TransferIds, DerivedIdsTitlesQuotingAndLabels) {
    const std::string plan = derive_id("account.1", Dom::Plan, "p");
    EXPECT_EQ(plan.size(), 36u);
    EXPECT_EQ(plan[8], '-');
    EXPECT_EQ(plan, derive_id("account.1", Dom::Plan, "p"));
    EXPECT_NE(plan, derive_id("account.2", Dom::Plan, "p"));
    const std::string old86(86, 'a');
    const std::string at100 = derive_id("account.1", Dom::Skill, old86);
    EXPECT_EQ(at100.size(), 100u);
    EXPECT_EQ(at100.substr(0, 92), old86 + "-xfer-");
    const std::string over = derive_id("account.1", Dom::Skill, std::string(87, 'a'));
    EXPECT_EQ(over.size(), 29u);
    EXPECT_TRUE(over.starts_with("xfer-"));

    EXPECT_EQ(truncate_title(std::string(161, 'a')).size(), 160u);
    EXPECT_EQ(truncate_title(std::string(159, 'a') + "é"), std::string(159, 'a'));
    EXPECT_EQ(truncate_title("short"), "short");
    EXPECT_EQ(quoted("plans"), "\"plans\"");
    EXPECT_EQ(quoted("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(label("Notes", "Work"), "Notes (from Work)");
}

TEST(TransferReport, PlanHashBytesMatchAnIndependentEncoder) {
    TableReport table{"workspace", "pl\"a\\ns", "plans\x01\n\t\xc3\xbcn", 3, 2, 1, 1, 0, 0, -1, "ab", ""};
    const std::vector<IdMove> moves = {{"Plan", "p1", "x\x1f"}};
    const auto input = plan_hash_input("account.1", "account.2", {table}, moves);
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(*input,
              "[\"account.1\",\"account.2\",[{\"database\":\"workspace\",\"table\":\"pl\\\"a\\\\ns\",\"category\":"
              "\"plans\\u0001\\n\\t\xc3\xbcn\",\"sourceRows\":3,\"inserted\":2,\"alreadyPresent\":1,\"rekeyed\":1,"
              "\"deferred\":0,\"sealed\":0,\"missing\":-1,\"sourceHash\":\"ab\",\"destHash\":\"\"}],[{\"domain\":"
              "\"Plan\",\"sourceId\":\"p1\",\"destinationId\":\"x\\u001f\"}]]");
    const auto hash = plan_hash("account.1", "account.2", {table}, moves);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, "7a29998232a7f575929987046dc968c62b326e425ef83d671289d42adfbc8385");
}

TEST(TransferReport, IdMoveReader) {
    struct Case {
        const char* text;
        bool ok;
        std::size_t count;
    };
    const Case cases[] = {
        {R"([{"domain":"Plan","sourceId":"a","destinationId":"b","extra":1}])", true, 1},
        {R"([["Memory","a","b"],{"destinationId":"d","sourceId":"s","domain":"Skill"}])", true, 2},
        {R"([])", true, 0},
        {R"([{"domain":"Plan","sourceId":"a"}])", false, 0},
        {R"([{"domain":"Plan","sourceId":"a","destinationId":7}])", false, 0},
        {R"([{"domain":"Plan","domain":"Plan","sourceId":"a","destinationId":"b"}])", false, 0},
        {R"([["Memory","a"]])", false, 0},
        {R"({"domain":"Plan"})", false, 0},
        {R"(not json)", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto moves = read_id_moves(c.text);
        ASSERT_EQ(moves.has_value(), c.ok) << (moves ? "" : moves.error());
        if (moves) {
            EXPECT_EQ(moves->size(), c.count);
        }
    }
    const auto read = read_id_moves(R"([["Memory","a","b"]])");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0], (IdMove{"Memory", "a", "b"}));
}

TEST(TransferPlan, SpecsHoldFifteenTablesInOrderAndNoPhaseTwoTable) {
    const auto& all = specs();
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all.front().table, "session_sources");
    EXPECT_EQ(all[5].table, "plans");
    EXPECT_EQ(all.back().table, "artifact_conflicts");
    for (const auto& spec : all)
        for (std::string_view prefix : PHASE_TWO_PREFIXES) EXPECT_FALSE(spec.table.starts_with(prefix)) << spec.table;
    EXPECT_EQ(phase_one_table_names().size(), 22u);
}

}  // namespace values_test
}  // namespace talix::account_transfer::migrate
