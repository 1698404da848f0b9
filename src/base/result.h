// Result<T>: a value or the user-facing error sentence, and TRY to pass an
// error upward unchanged. Header-only; any thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace talix {

template <class T = void>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

// Builds the error side of a Result from a sentence.
inline Error fail(std::string sentence) { return Error(std::move(sentence)); }

}  // namespace talix

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (whose return type must be constructible from talix::Error);
// otherwise yields the value (void for Result<void>).
#define TRY(expr)                                                        \
    ({                                                                   \
        auto&& _talix_try_result = (expr);                               \
        if (!_talix_try_result.has_value())                              \
            return ::talix::Error(std::move(_talix_try_result).error()); \
        std::move(_talix_try_result).value();                            \
    })
