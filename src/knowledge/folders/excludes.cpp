#include "knowledge/folders/excludes.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace talix::knowledge::folders {
namespace {

// Folders that tools fill: dependencies, build output, caches and virtual
// environments (hidden ones such as .git, .venv or .cache go as hidden).
constexpr std::array<std::string_view, 9> BUILD_FOLDERS = {
    "node_modules", "bower_components", "build", "dist", "target", "__pycache__", "venv", "site-packages", "vendor"};

enum class Token { literal, one, star, any, any_folders };

struct Piece {
    Token token;
    char byte = 0;
};

std::vector<Piece> tokens_of(std::string_view pattern) {
    std::vector<Piece> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
                i += 1;
                while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
                const bool at_part_start = i < 2 || pattern[i - 2] == '/';
                if (at_part_start && i + 1 < pattern.size() && pattern[i + 1] == '/') {
                    out.push_back({Token::any_folders});
                    ++i;
                } else {
                    out.push_back({Token::any});
                }
            } else {
                out.push_back({Token::star});
            }
        } else if (c == '?') {
            out.push_back({Token::one});
        } else {
            out.push_back({Token::literal, c});
        }
    }
    return out;
}

std::size_t character_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(length, text.size() - at);
}

std::string_view last_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    const std::size_t n = text.size();
    std::vector<char> reach(n + 1, 0);
    std::vector<char> next(n + 1, 0);
    reach[0] = 1;
    for (const Piece& piece : tokens_of(pattern)) {
        std::fill(next.begin(), next.end(), 0);
        switch (piece.token) {
        case Token::literal:
            for (std::size_t i = 0; i < n; ++i)
                if (reach[i] && text[i] == piece.byte) next[i + 1] = 1;
            break;
        case Token::one:
            for (std::size_t i = 0; i < n; ++i)
                if (reach[i] && text[i] != '/') next[i + character_length(text, i)] = 1;
            break;
        case Token::star: {
            bool carry = false;
            for (std::size_t i = 0; i <= n; ++i) {
                carry = reach[i] || (carry && i > 0 && text[i - 1] != '/');
                next[i] = carry;
            }
            break;
        }
        case Token::any: {
            bool carry = false;
            for (std::size_t i = 0; i <= n; ++i) {
                carry = carry || reach[i];
                next[i] = carry;
            }
            break;
        }
        case Token::any_folders: {
            // Nothing, or whole parts each ending with "/".
            bool seen = false;
            for (std::size_t i = 0; i <= n; ++i) {
                if (seen && i > 0 && text[i - 1] == '/') next[i] = 1;
                if (reach[i]) {
                    next[i] = 1;
                    seen = true;
                }
            }
            break;
        }
        }
        reach.swap(next);
    }
    return reach[n] != 0;
}

Result<std::vector<std::string>> check_exclude_patterns(const std::vector<std::string>& patterns) {
    if (patterns.size() > EXCLUDE_PATTERN_LIMIT)
        return fail("A knowledge folder can have at most 64 exclusion patterns.");
    std::vector<std::string> out;
    for (const std::string& given : patterns) {
        if (!unicode::is_valid_utf8(given)) return fail("An exclusion pattern must be valid text.");
        const std::string pattern(unicode::trim_whitespace(given));
        if (pattern.empty()) return fail("An exclusion pattern cannot be empty.");
        if (pattern.size() > EXCLUDE_PATTERN_BYTES)
            return fail("An exclusion pattern can be at most 256 bytes long.");
        if (std::ranges::any_of(pattern, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return fail("An exclusion pattern cannot hold control characters.");
        if (pattern.front() == '/')
            return fail("An exclusion pattern is relative to the folder, so it cannot start with \"/\".");
        std::string_view rest = pattern;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            if (rest.substr(0, slash) == "..") return fail("An exclusion pattern cannot reach above the folder with \"..\".");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (std::ranges::find(out, pattern) == out.end()) out.push_back(pattern);
    }
    return out;
}

bool excluded_by_default(std::string_view name, bool folder) {
    if (!name.empty() && name.front() == '.') return true;
    return folder && std::ranges::find(BUILD_FOLDERS, name) != BUILD_FOLDERS.end();
}

bool matches_exclude(const std::vector<std::string>& patterns, std::string_view relative_path, bool folder) {
    for (std::string_view pattern : patterns) {
        if (pattern.ends_with('/')) {
            if (!folder) continue;
            pattern.remove_suffix(1);
            if (pattern.empty()) continue;
        }
        const bool anchored = pattern.find('/') != std::string_view::npos;
        if (glob_match(pattern, anchored ? relative_path : last_part(relative_path))) return true;
    }
    return false;
}

}  // namespace talix::knowledge::folders
