// The store's clock and the checks of text input: limits count Unicode
// scalar values of the trimmed text. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::store {

// The current UTC time, "2025-01-31T09:05:07.123Z" (milliseconds, "Z").
std::string now();

// The trimmed text; "<label> is required" when nothing is left, "<label>
// exceeds <limit> characters" when it is longer than the limit.
[[nodiscard]] Result<std::string> required_text(std::string_view label, std::size_t limit, std::string_view input);

// The trimmed text, none for an absent or blank input, "Value exceeds
// <limit> characters" when it is longer than the limit.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const std::optional<std::string>& input,
                                                               std::size_t limit);

}  // namespace talix::ruvek::store
