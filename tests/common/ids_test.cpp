#include "common/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "storage/sqlite.h"

namespace talix {
namespace ids_test {

using nlohmann::json;
using namespace std::chrono;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NextId, PrefixDashAnd32LowerHexOfAVersion4Uuid) {
    std::set<std::string> seen;
    for (const std::string prefix : {"receipt", "tool-receipt", "automation", "ondova-export", ""}) {
        SCOPED_TRACE(prefix);
        for (int i = 0; i < 100; ++i) {
            const std::string id = next_id(prefix);
            ASSERT_EQ(id.size(), prefix.size() + 33);
            ASSERT_EQ(id.compare(0, prefix.size(), prefix), 0);
            ASSERT_EQ(id[prefix.size()], '-');
            const std::string digits = id.substr(prefix.size() + 1);
            for (char c : digits) ASSERT_TRUE(is_lower_hex(c)) << id;
            EXPECT_EQ(digits[12], '4') << id;                                   // version
            EXPECT_NE(std::string("89ab").find(digits[16]), std::string::npos) << id;  // variant
            EXPECT_TRUE(seen.insert(digits).second) << "repeated identifier " << id;
        }
    }
}

TEST(Rfc3339, FormatsWholeSecondsUtcDroppingTheFraction) {
    const auto at = [](sys_days day, nanoseconds offset) {
        return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + offset));
    };
    struct Case {
        const char* name;
        system_clock::time_point instant;
        std::string text;
    } cases[] = {
        {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {"example", at(2025y / 1 / 2, 3h + 4min + 5s), "2025-01-02T03:04:05Z"},
        // Just below the next second: dropped, not rounded up (which would
        // also carry into minutes, hours, day, month and year here).
        {"fraction dropped", at(2025y / 12 / 31, 23h + 59min + 59s + 999999999ns),
         "2025-12-31T23:59:59Z"},
        {"leap day", at(2024y / 2 / 29, 12h + 30min), "2024-02-29T12:30:00Z"},
        // Before the epoch the fraction still belongs to the earlier second.
        {"one nanosecond before epoch", system_clock::time_point{} - 1ns, "1969-12-31T23:59:59Z"},
        {"pre-epoch date", at(1969y / 7 / 20, 20h + 17min + 40s), "1969-07-20T20:17:40Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfc3339_from(c.instant), c.text);
    }
}

TEST(Rfc3339, NowIsTwentyCharactersBetweenTwoClockReadings) {
    const std::string before = rfc3339_from(system_clock::now());
    const std::string now = now_rfc3339();
    const std::string after = rfc3339_from(system_clock::now());
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_EQ(now.find('.'), std::string::npos);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[13], ':');
    // Fixed-width text of the same form orders as time does.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(EpochMillis, ClampsBeforeEpochAndTruncates) {
    const system_clock::time_point epoch{};
    struct Case {
        const char* name;
        system_clock::time_point instant;
        std::uint64_t millis;
    } cases[] = {
        {"epoch", epoch, 0},
        {"one nanosecond before", epoch - 1ns, 0},
        {"one millisecond before", epoch - 1ms, 0},
        {"a year before", epoch - hours(24 * 365), 0},
        {"earliest instant", system_clock::time_point::min(), 0},
        {"sub-millisecond", epoch + 999999ns, 0},
        {"fraction truncated", epoch + 1999999ns, 1},
        {"example", system_clock::time_point(sys_days(2025y / 1 / 2) + 3h + 4min + 5s + 678ms),
         1735787045678ull},
        {"latest instant", system_clock::time_point::max(),
         static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::duration::max()).count())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(epoch_millis_from(c.instant), c.millis);
    }

    const std::uint64_t before = epoch_millis_from(system_clock::now());
    const std::uint64_t now = now_epoch_millis();
    const std::uint64_t after = epoch_millis_from(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(Sha256Hex, StandardDigestsInLowerCaseOfUtf8Bytes) {
    struct Case {
        std::string input;
        std::string hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"\xC3\xA9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},  // "é"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string got = sha256_hex(c.input);
        EXPECT_EQ(got, c.hex);
        EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(StableSlug, MapsCollapsesAndTrimsSeparators) {
    struct Case {
        std::string input;
        std::string slug;
    } cases[] = {
        {"Hello, World!", "hello-world"},
        {"  - -- ", ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""},          // Japanese only
        {"\xC3\x9Cn\xC3\xAF" "code 2", "n-code-2"},             // "Ünïcode 2"
        {"caf\xC3\xA9 au lait", "caf-au-lait"},                 // "café au lait"
        {"\xEF\xBC\xA1" "b", "b"},                              // fullwidth A is not ASCII
        {"ABC123", "abc123"},
        {"already-a-slug", "already-a-slug"},
        {"--a__b..c--", "a-b-c"},
        {"a\tb\nc", "a-b-c"},
        {std::string("x\0y", 3), "x-y"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(stable_slug(c.input), c.slug);
    }
}

TEST(CleanOptional, TrimsUnicodeWhiteSpaceAndDropsBlank) {
    struct Case {
        const char* name;
        std::optional<std::string> input;
        std::optional<std::string> output;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks only", "   \t\n", std::nullopt},
        {"blanks around", "  a b  ", "a b"},
        {"inner blanks kept", "a  b", "a  b"},
        // U+00A0 no-break space, U+3000 ideographic space, U+2003 em space,
        // U+0085 next line: all Unicode white space.
        {"Unicode blanks only", "\xC2\xA0\xE3\x80\x80\xE2\x80\x83\xC2\x85", std::nullopt},
        {"Unicode blanks around", "\xE3\x80\x80x\xC2\xA0", "x"},
        // U+200B zero-width space is not white space and stays.
        {"zero-width space kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_optional(c.input), c.output);
    }
}

TEST(RequiredString, ReturnsTheStoredTextOrTheSentence) {
    const std::string missing = "Corvantis response did not include access_token.";
    struct Case {
        const char* name;
        json value;
        std::optional<std::string> text;  // nullopt: the error sentence
    } cases[] = {
        {"plain", json{{"access_token", "tok"}}, "tok"},
        {"blanks kept", json{{"access_token", "  tok \n"}}, "  tok \n"},
        {"number", json{{"access_token", 42}}, std::nullopt},
        {"null", json{{"access_token", nullptr}}, std::nullopt},
        {"object", json{{"access_token", {{"value", "tok"}}}}, std::nullopt},
        {"empty", json{{"access_token", ""}}, std::nullopt},
        {"blanks only", json{{"access_token", "  \t "}}, std::nullopt},
        {"Unicode blank only", json{{"access_token", "\xE3\x80\x80"}}, std::nullopt},
        {"missing", json{{"refresh_token", "tok"}}, std::nullopt},
        {"other case", json{{"Access_Token", "tok"}}, std::nullopt},
        {"not an object", json::array({"access_token", "tok"}), std::nullopt},
        {"bare string", json("access_token"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = required_string(c.value, "access_token");
        if (c.text) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), missing);
        }
    }
    auto refresh = required_string(json::object(), "refresh_token");
    ASSERT_FALSE(refresh.has_value());
    EXPECT_EQ(refresh.error(), "Corvantis response did not include refresh_token.");
}

TEST(ParseJson, VecGivesTheArrayOrEmpty) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<json> items;
    } cases[] = {
        {"array", R"([1,"two",{"three":3}])", {json(1), json("two"), json{{"three", 3}}}},
        {"white space around", " \n[ true ]\t", {json(true)}},
        {"empty array", "[]", {}},
        {"object", "{}", {}},
        {"scalar", "42", {}},
        {"not JSON", "not json", {}},
        {"empty text", "", {}},
        {"trailing text", "[1] x", {}},
        {"two arrays", "[1][2]", {}},
        {"trailing comma", "[1,]", {}},
        {"single quotes", "['a']", {}},
        {"comment", "[1] // note", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_json_vec(c.text), c.items);
    }
}

TEST(ParseJson, ValueGivesTheValueOrEmptyObject) {
    struct Case {
        const char* name;
        std::string text;
        json value;
    } cases[] = {
        {"object", R"( {"a":[1,2]} )", json{{"a", {1, 2}}}},
        {"array", "[1]", json::array({1})},
        {"number", "42", json(42)},
        {"string", R"("s")", json("s")},
        // A stored null is a value, not an error.
        {"null", "null", json(nullptr)},
        {"empty text", "", json::object()},
        {"blank text", "  \n", json::object()},
        {"value then more text", R"({"a":1} x)", json::object()},
        {"two values", R"({"a":1}{"b":2})", json::object()},
        {"truncated", R"({"a":)", json::object()},
        {"bare word", "undefined", json::object()},
        {"repeated member keeps the last", R"({"a":1,"a":2})", json{{"a", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_json_value(c.text), c.value);
    }
}

TEST(ParseJson, HostileNestingGivesTheEmptyResultNotACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_json_vec(deep).empty());
    EXPECT_EQ(parse_json_value(deep), json::object());
}

// A connection holding a `receipts` table shaped like the core one.
class InsertReceiptTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = storage::Connection::open(":memory:");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        m_db.emplace(std::move(*opened));
        auto created = m_db->exec(
            "CREATE TABLE receipts (id TEXT PRIMARY KEY, timestamp TEXT, action TEXT, "
            "target TEXT, result TEXT, proof TEXT)");
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    std::vector<Receipt> rows() {
        auto read = m_db->query_all(
            "SELECT id, timestamp, action, target, result, proof FROM receipts ORDER BY rowid",
            [](const storage::Statement& s) {
                return Receipt{s.column_text(0), s.column_text(1), s.column_text(2),
                               s.column_text(3), s.column_text(4), s.column_text(5)};
            });
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or(std::vector<Receipt>{});
    }

    std::optional<storage::Connection> m_db;
};

TEST_F(InsertReceiptTest, WritesEachFieldToItsColumn) {
    // Distinct values per field catch a swapped parameter order.
    const Receipt receipt{"receipt-1", "2025-01-02T03:04:05Z", "Save Project",
                          "project-9", "saved", "mode=local\nline 2 'quoted'"};
    ASSERT_TRUE(insert_receipt(*m_db, receipt).has_value());
    EXPECT_EQ(rows(), std::vector<Receipt>{receipt});
}

TEST_F(InsertReceiptTest, RepeatedIdFailsAndLeavesTheFirstRow) {
    const Receipt first{"receipt-1", "t1", "a1", "g1", "r1", "p1"};
    const Receipt second{"receipt-1", "t2", "a2", "g2", "r2", "p2"};
    ASSERT_TRUE(insert_receipt(*m_db, first).has_value());
    auto again = insert_receipt(*m_db, second);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("UNIQUE constraint failed"), std::string::npos) << again.error();
    EXPECT_EQ(rows(), std::vector<Receipt>{first});
}

TEST_F(InsertReceiptTest, RunsInsideTheCallersTransactionWithoutCommitting) {
    {
        auto tx = storage::Transaction::begin(*m_db);
        ASSERT_TRUE(tx.has_value()) << tx.error();
        ASSERT_TRUE(insert_receipt(*m_db, Receipt{"receipt-1", "t", "a", "g", "r", "p"}).has_value());
        EXPECT_FALSE(m_db->is_autocommit());  // still the caller's open transaction
        ASSERT_TRUE(tx->rollback().has_value());
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(InsertReceiptTest, MissingTableGivesTheDatabaseError) {
    ASSERT_TRUE(m_db->exec("DROP TABLE receipts").has_value());
    auto inserted = insert_receipt(*m_db, Receipt{"receipt-1", "t", "a", "g", "r", "p"});
    ASSERT_FALSE(inserted.has_value());
    EXPECT_NE(inserted.error().find("no such table: receipts"), std::string::npos) << inserted.error();
}

}  // namespace ids_test
}  // namespace talix
