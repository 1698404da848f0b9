// Fuzz target: the names the transfer preview splices into SQL and sorts
// by (account_transfer/preview). quoted() must give one identifier whose
// value is the name byte for byte; the binding-column test must agree with
// its rule on the ASCII-lowered name; product_category() is total and
// gives one of its fixed texts; known_binding() never matches a pair whose
// table differs from a known one in case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/known_tables.h"
#include "account_transfer/preview/category.h"
#include "account_transfer/preview/inspect.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
namespace preview = talix::account_transfer::preview;

// The value of a double-quoted SQL identifier; none when it is not exactly one.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '"') {
            if (i + 2 >= quoted.size() || quoted[i + 1] != '"') return std::nullopt;
            ++i;
        }
        value.push_back(quoted[i]);
    }
    return value;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string_view table = input.substr(0, split);
    const std::string_view column = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    for (const std::string_view name : {table, column}) {
        const std::string q = preview::quoted(name);
        const auto back = unquote(q);
        check(back.has_value() && *back == name, "quoted() is one identifier holding the name");

        const std::string lower = ascii_lower(name);
        const bool expected = lower.find("account_ref") != std::string::npos || lower.starts_with("owner_account") ||
                              lower.ends_with("account_id");
        check(preview::is_binding_column(name) == expected, "binding-column test follows its rule");

        const auto kind = preview::product_category(name);
        check(!kind.product.empty() && !kind.category.empty() && !kind.disposition.empty(),
              "product_category() is total");
    }

    if (talix::account_transfer::known_tables::known_binding(table, column)) {
        check(!table.empty() && !column.empty(), "no empty name is known");
        const std::string upper_first = [&] {
            std::string t(table);
            if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
            return t;
        }();
        if (upper_first != table)
            check(!talix::account_transfer::known_tables::known_binding(upper_first, column),
                  "known_binding() compares case-sensitively");
    }
    return 0;
}
