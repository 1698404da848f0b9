// The owner account reference check: one canonical text per account id.
#include "accounts/account_authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talix::accounts::ref {
namespace account_ref_test {

TEST(ValidateAccountRef, AcceptsOnlyTheCanonicalText) {
    struct Case {
        const char* name;
        std::string reference;
        std::optional<std::int64_t> id;  // none: refused
        std::string_view error;
    };
    const Case cases[] = {
        {"smallest id", "account.1", 1, {}},
        {"ordinary id", "account.42", 42, {}},
        {"largest id", "account.9223372036854775807", 9223372036854775807, {}},
        {"one above the range", "account.9223372036854775808", std::nullopt, ACCOUNT_REF_OUT_OF_RANGE},
        {"largest 19 digits", "account.9999999999999999999", std::nullopt, ACCOUNT_REF_OUT_OF_RANGE},
        // 20 digits are refused by length, before any arithmetic.
        {"20 digits", "account.10000000000000000000", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"20 digits that would wrap", "account.18446744073709551617", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"zero", "account.0", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"leading zero", "account.042", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"empty", "", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"bare prefix", "account.", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"prefix without dot", "account42", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"upper case prefix", "ACCOUNT.5", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"mixed case prefix", "Account.42", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"minus sign", "account.-5", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"plus sign", "account.+5", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"trailing space", "account.5 ", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"leading space", " account.5", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"letters", "account.12ab", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"hex", "account.0x1f", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"second dot", "account.1.2", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"embedded NUL", std::string("account.4\0" "2", 11), std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"Arabic-Indic digits", "account.\u0664\u0662", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"fullwidth digits", "account.\uff14\uff12", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
        {"superscript digit", "account.4\u00b2", std::nullopt, ACCOUNT_REF_NOT_CANONICAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_account_ref(c.reference);
        if (c.id) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.id);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace account_ref_test
}  // namespace talix::accounts::ref
