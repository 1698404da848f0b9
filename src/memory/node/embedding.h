// The lexical vector of a text: its words hashed with a sign into 64 buckets
// and scaled to unit length, so facts can be ranked against a turn without a
// model. Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talix::memory::node {

inline constexpr std::size_t LEXICAL_DIMENSION = 64;
inline constexpr std::string_view LEXICAL_PROVIDER = "local_lexical_vector";
inline constexpr std::string_view LEXICAL_VERSION = "talix_core_04.local_lexical_vector.v1";
inline constexpr std::string_view LEXICAL_SOURCE_TYPE = "ProfileFact";

using LexicalVector = std::array<double, LEXICAL_DIMENSION>;

// The safe text (420 characters) split at everything but ASCII letters and
// digits, lower-cased, pieces of two or more characters, the first 128.
[[nodiscard]] std::vector<std::string> lexical_tokens(std::string_view text);
// None when there are no tokens or every bucket cancelled out.
[[nodiscard]] std::optional<LexicalVector> lexical_embedding(std::string_view text);
// "[c0,c1,...]" with each component in its shortest round-trip form, whole
// numbers keeping ".0".
[[nodiscard]] std::string lexical_vector_json(const LexicalVector& vector);
// The components of a stored vector text, or none when it is not an array
// of numbers.
[[nodiscard]] std::optional<std::vector<double>> parse_lexical_vector(std::string_view text);
// Cosine similarity; 0 when the lengths differ or either length is zero.
[[nodiscard]] double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace talix::memory::node
