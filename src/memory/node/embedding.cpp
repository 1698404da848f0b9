#include "memory/node/embedding.h"

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "crypto/sha256.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

constexpr std::size_t TOKEN_TEXT_LIMIT = 420;
constexpr std::size_t MAX_TOKENS = 128;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<std::string> lexical_tokens(std::string_view text) {
    const std::string safe = safe_memory_text(text, TOKEN_TEXT_LIMIT);
    std::vector<std::string> tokens;
    std::string current;
    const auto flush = [&] {
        if (current.size() >= 2 && tokens.size() < MAX_TOKENS) tokens.push_back(current);
        current.clear();
    };
    for (const char c : safe) {
        if (ascii_alnum(c)) {
            current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else {
            flush();
        }
    }
    flush();
    return tokens;
}

std::optional<LexicalVector> lexical_embedding(std::string_view text) {
    const auto tokens = lexical_tokens(text);
    if (tokens.empty()) return std::nullopt;
    LexicalVector vector{};
    for (const auto& token : tokens) {
        const auto digest = crypto::sha256(token);
        // The first four bytes, big-endian, modulo 64 is the fourth byte's.
        const std::size_t bucket = static_cast<std::size_t>(digest[3]) % LEXICAL_DIMENSION;
        vector[bucket] += (digest[4] % 2 == 0) ? 1.0 : -1.0;
    }
    double sum = 0.0;
    for (const double c : vector) sum += c * c;
    if (sum == 0.0) return std::nullopt;
    const double norm = std::sqrt(sum);
    for (double& c : vector) c /= norm;
    return vector;
}

std::string lexical_vector_json(const LexicalVector& vector) {
    std::string out = "[";
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i > 0) out += ',';
        out += json::format_double(vector[i]);
    }
    out += ']';
    return out;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number starting at `at`, or npos when none starts
// there. `integer` tells whether it has neither fraction nor exponent.
std::size_t json_number_end(std::string_view text, std::size_t at, bool& integer) {
    std::size_t i = at;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size() || !digit(text[i])) return std::string_view::npos;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && digit(text[i])) ++i;
    }
    integer = true;
    if (i < text.size() && text[i] == '.') {
        integer = false;
        if (++i >= text.size() || !digit(text[i])) return std::string_view::npos;
        while (i < text.size() && digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        integer = false;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= text.size() || !digit(text[i])) return std::string_view::npos;
        while (i < text.size() && digit(text[i])) ++i;
    }
    return i;
}

// The form the store writes, "[n,n,...]" with no white space: read number by
// number. None for any other text, which the strict reader then decides, so
// both give the same answer for every text.
std::optional<std::vector<double>> read_written_vector(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    std::vector<double> out;
    out.reserve(LEXICAL_DIMENSION);
    std::size_t i = 1;
    if (text.size() == 2) return out;
    while (true) {
        bool integer = false;
        const std::size_t end = json_number_end(text, i, integer);
        if (end == std::string_view::npos) return std::nullopt;
        // Long integers (the strict reader's 64-bit limits) and numbers out
        // of range: its own rules decide.
        if (integer && end - i > 15) return std::nullopt;
        double value = 0.0;
        const auto [stop, error] = std::from_chars(text.data() + i, text.data() + end, value);
        if (error != std::errc() || stop != text.data() + end) return std::nullopt;
        out.push_back(value);
        if (end == text.size() - 1) return out;
        if (text[end] != ',') return std::nullopt;
        i = end + 1;
    }
}

}  // namespace

std::optional<std::vector<double>> parse_lexical_vector(std::string_view text) {
    if (auto written = read_written_vector(text)) return written;
    auto parsed = json::parse_strict_detailed(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> out;
    out.reserve(parsed->size());
    for (const auto& element : *parsed) {
        if (!element.is_number()) return std::nullopt;
        out.push_back(element.get<double>());
    }
    return out;
}

double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double dot = 0.0;
    double norm_a = 0.0;
    double norm_b = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace talix::memory::node
