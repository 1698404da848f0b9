// The field cipher domain modules use for sealed JSON columns, and the
// plaintext rule around the at-rest migration.
#include "ondova/crypto/field_cipher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "envelope_helpers.h"
#include "fixture.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {
namespace field_cipher_test {

using namespace testing_support;
using namespace std::string_literals;

class FieldCipherTest : public ContinuityCryptoTest {
protected:
    TalixSensitiveFieldCipher m_cipher{m_store};
};

TEST_F(FieldCipherTest, JsonRoundTripsAsCompactTextWithSortedMembers) {
    const auto value = nlohmann::json::parse(R"({"b": 1, "a": [true, null, "x\u00e9"], "c": {"z": 0.5, "y": -2}})");
    auto sealed = m_cipher.protect_json(db(), sample_binding(), value);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("talix-field:v3:"));

    auto text = m_cipher.reveal_text(db(), sample_binding(), *sealed);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, R"({"a":[true,null,"xé"],"b":1,"c":{"y":-2,"z":0.5}})");
    auto back = m_cipher.reveal_json(db(), sample_binding(), *sealed);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, value);

    ContinuityFieldBinding other = sample_binding();
    other.field = "receipt";
    EXPECT_EQ(m_cipher.reveal_json(db(), other, *sealed), fail(std::string(AUTHENTICATION_FAILED)));
}

TEST_F(FieldCipherTest, PlaintextIsReturnedOnlyBeforeTheAtRestMigration) {
    for (std::string plain : {"{\"a\":1}"s, ""s, "talix-continuity:v1"s}) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(m_cipher.reveal_text(db(), sample_binding(), plain), plain);
    }
    auto json = m_cipher.reveal_json(db(), sample_binding(), " [1,2] ");
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ(*json, nlohmann::json::parse("[1,2]"));

    ASSERT_TRUE(db().exec(MIGRATION_STATE_SQL).has_value());
    for (std::string plain : {"{\"a\":1}"s, ""s}) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(m_cipher.reveal_text(db(), sample_binding(), plain), fail(std::string(VERIFICATION_FAILED)));
        EXPECT_EQ(m_cipher.reveal_json(db(), sample_binding(), plain), fail(std::string(VERIFICATION_FAILED)));
    }
}

TEST_F(FieldCipherTest, OpenedValuesMustBeUtf8AndJsonAndBound) {
    struct Case {
        const char* name;
        std::string stored;
        bool text_opens;
        bool json_opens;
    };
    auto v3 = [&](std::string_view text) {
        auto sealed = protect_continuity_text_with_store(db(), m_store, sample_binding(), text);
        EXPECT_TRUE(sealed.has_value());
        return sealed.value_or("");
    };
    auto v2 = protect_unbound_legacy_v2_with_store(db(), m_store, unbound(sample_binding()), "{}");
    ASSERT_TRUE(v2.has_value());
    const Case cases[] = {
        {"JSON", v3(R"({"k":"v"})"), true, true},
        // Last of a repeated member wins, as in every value tree.
        {"repeated member", v3(R"({"k":1,"k":2})"), true, true},
        {"not JSON", v3("free text"), true, false},
        {"two JSON values", v3("{} {}"), true, false},
        {"not UTF-8", v3("\xc3\x28"), false, false},
        {"v2 value", *v2, false, false},
        {"bare prefix", "talix-field:v3:", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = m_cipher.reveal_text(db(), sample_binding(), c.stored);
        EXPECT_EQ(text.has_value(), c.text_opens);
        if (!c.text_opens) {
            EXPECT_EQ(text, fail(std::string(AUTHENTICATION_FAILED)));
        }
        auto json = m_cipher.reveal_json(db(), sample_binding(), c.stored);
        EXPECT_EQ(json.has_value(), c.json_opens);
        if (!c.json_opens) {
            EXPECT_EQ(json, fail(std::string(AUTHENTICATION_FAILED)));
        }
    }
    auto repeated = m_cipher.reveal_json(db(), sample_binding(), v3(R"({"k":1,"k":2})"));
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ((*repeated)["k"], 2);
}

TEST(MergeLegacyValue, FillsOnlyAbsentOrNullMembers) {
    struct Case {
        const char* name;
        const char* object;
        std::optional<nlohmann::json> value;
        const char* expected;
    };
    const Case cases[] = {
        {"absent member", R"({"a":1})", nlohmann::json("x"), R"({"a":1,"m":"x"})"},
        {"null member", R"({"m":null})", nlohmann::json(3), R"({"m":3})"},
        {"member present", R"({"m":false})", nlohmann::json(3), R"({"m":false})"},
        {"no value", R"({"a":1})", std::nullopt, R"({"a":1})"},
        {"null value fills absent", R"({})", nlohmann::json(nullptr), R"({"m":null})"},
        {"not an object", R"([1])", nlohmann::json(3), R"([1])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = nlohmann::json::parse(c.object);
        merge_legacy_value(object, "m", c.value);
        EXPECT_EQ(object, nlohmann::json::parse(c.expected));
    }
}

}  // namespace field_cipher_test
}  // namespace talix::ondova::crypto
