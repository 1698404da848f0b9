// The screen's sample sets (tests/common/screen_samples/): credential kinds
// and ordinary look-alikes kept apart from the rules' own tests. The rules
// were tuned on the first set only; the second to fifth say how far they
// reach, the third, fourth and fifth written by people who never read the
// rules. Each store's test runs them through what it shows and tallies
// the credentials left in clear and the ordinary texts changed.
// Header-only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/credential_fresh_samples.h"
#include "support/credential_sample_file.h"

namespace talix::test::screen_sets {

inline constexpr std::string_view FIRST_SET = "tests/common/screen_samples/first_set.tsv";
inline constexpr std::string_view SECOND_SET = "tests/common/screen_samples/second_set.tsv";
inline constexpr std::string_view THIRD_SET = "tests/common/screen_samples/third_set.tsv";
inline constexpr std::string_view FOURTH_SET = "tests/common/screen_samples/fourth_set.tsv";
inline constexpr std::string_view FIFTH_SET = "tests/common/screen_samples/fifth_set.tsv";

// What `shown` (the store's copy of a text) did with every row of the set at
// `path`: a credential row counts once, as kept when any of its secrets is
// still in clear; an ordinary row must come back as `expected` gives it.
inline fresh_samples::StoreTally tally_set(
    std::string store, std::string_view path, const std::function<std::string(const std::string&)>& shown,
    const std::function<std::string(const std::string&)>& expected = [](const std::string& text) { return text; }) {
    fresh_samples::StoreTally tally(std::move(store));
    for (const SampleRow& row : credential_sample_rows("[X]", path)) {
        const std::string out = shown(row.text);
        if (!row.secret) {
            tally.plain({row.label, row.text}, expected(row.text), out);
            continue;
        }
        ++tally.secrets;
        for (const std::string& secret : row.secrets) {
            if (!fresh_samples::shows_secret(out, secret)) continue;
            tally.kept.push_back(row.label + ": " + out);
            break;
        }
    }
    return tally;
}

}  // namespace talix::test::screen_sets
