// Shared by the fuzz targets: a property that fails ends the run the way a
// crash does (libFuzzer saves the input and reports it), and the exact
// comparison of JSON values that the round-trip properties need.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"

namespace talix::fuzz {

// Reports the broken property and aborts; libFuzzer keeps the input as crash-*.
[[noreturn]] inline void property_failed(std::string_view what) {
    std::fprintf(stderr, "\nproperty failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void check(bool holds, std::string_view what) {
    if (!holds) property_failed(what);
}

inline bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Same type, same number kind and bits (so 1 and 1.0, 0.0 and -0.0 differ),
// same bytes, same members in the same order. nlohmann's operator== is
// looser: it compares numbers of different kinds by value.
template <class J>
bool same_value(const J& a, const J& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case nlohmann::detail::value_t::number_float:
            return same_double(a.template get<double>(), b.template get<double>());
        case nlohmann::detail::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same_value(a[i], b[i])) return false;
            }
            return true;
        }
        case nlohmann::detail::value_t::object: {
            if (a.size() != b.size()) return false;
            auto left = a.begin();
            auto right = b.begin();
            for (; left != a.end(); ++left, ++right) {
                if (left.key() != right.key() || !same_value(left.value(), right.value())) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace talix::fuzz
