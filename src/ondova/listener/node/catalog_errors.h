// The catalog routes' error vocabulary: any failure of the skills and rules
// catalog routes (key checks, account authority, the store, manifest and
// package validation, the GitHub import) is rewritten into a fixed code
// with a fixed sentence, or "catalog_unavailable", so paths, SQL text and
// parser messages never reach the agent. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::ondova::listener::node {

inline constexpr std::string_view CATALOG_UNAVAILABLE = "catalog_unavailable";

// The first rule of the ordered table that holds for `error` gives the text
// the route returns.
[[nodiscard]] std::string reshape_catalog_error(std::string_view error);

}  // namespace talix::ondova::listener::node
