#include "memory/vault/note_parsing.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "common/ids.h"
#include "common/token_shape.h"
#include "workspace/workspace_layout.h"

namespace talix::memory::vault {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_new(std::vector<std::string>& list, std::string value) {
    if (value.empty() || std::ranges::find(list, value) != list.end()) return;
    list.push_back(std::move(value));
}

// Calls fn for every maximal run of characters that are not white space.
template <class F>
void for_each_word(std::string_view text, F&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t space = unicode::white_space_length_at(text, pos)) {
            pos += space;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && unicode::white_space_length_at(text, pos) == 0) ++pos;
        fn(text.substr(start, pos - start));
    }
}

// Strips bytes failing `keep` from both ends. The kept sets are ASCII only, so
// a multi-byte character is stripped whole or not at all.
template <class Keep>
std::string_view strip_ends(std::string_view text, Keep keep) {
    while (!text.empty() && !keep(text.front())) text.remove_prefix(1);
    while (!text.empty() && !keep(text.back())) text.remove_suffix(1);
    return text;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

// Calls fn with the text between each `open` and the next "]]" after it, in
// order, scanning on after that "]]"; an `open` without a later "]]" ends it.
template <class F>
void for_each_bracketed(std::string_view text, std::string_view open, F&& fn) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string_view::npos) return;
        const std::size_t inner = start + open.size();
        const std::size_t close = text.find("]]", inner);
        if (close == std::string_view::npos) return;
        fn(text.substr(inner, close - inner));
        pos = close + 2;
    }
}

}  // namespace

std::string repair_utf8(std::string_view text) {
    if (unicode::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    unicode::for_each_scalar(text, [&](char32_t scalar, std::size_t, std::size_t) { unicode::append_utf8(out, scalar); });
    return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

std::string file_stem_of(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".." || name == "." ) return "";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return repair_utf8(name);
}

std::string memory_note_title(std::string_view content, std::string_view relative_path) {
    for (const std::string_view line : text_lines(content)) {
        const std::string_view t = unicode::trim_whitespace(line);
        if (!t.starts_with("# ")) continue;
        const std::string_view rest = unicode::trim_whitespace(t.substr(2));
        if (!rest.empty()) return std::string(rest);
    }
    return file_stem_of(relative_path);
}

std::vector<std::string> extract_frontmatter_lines(std::string_view content) {
    std::vector<std::string> out;
    const std::vector<std::string_view> lines = text_lines(content);
    if (lines.empty() || unicode::trim_whitespace(lines.front()) != "---") return out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view t = unicode::trim_whitespace(lines[i]);
        if (t == "---") break;
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

std::vector<std::string> extract_markdown_tags(std::string_view content) {
    std::vector<std::string> out;
    const auto tag_char = [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; };
    for_each_word(content, [&](std::string_view word) {
        const std::string_view w = strip_ends(word, [&](char c) { return tag_char(c) || c == '#'; });
        if (w.size() < 2 || w.front() != '#') return;
        const std::string_view tag = w.substr(1);
        if (std::ranges::all_of(tag, tag_char)) append_new(out, std::string(tag));
    });
    return out;
}

std::vector<std::string> extract_wiki_links(std::string_view content) {
    std::vector<std::string> out;
    for_each_bracketed(content, "[[", [&](std::string_view inner) {
        append_new(out, trimmed(inner.substr(0, inner.find('|'))));
    });
    return out;
}

std::vector<std::string> extract_attachments(std::string_view content) {
    std::vector<std::string> out;
    for_each_bracketed(content, "![[", [&](std::string_view inner) { append_new(out, trimmed(inner)); });
    std::size_t pos = 0;
    for (;;) {
        const std::size_t mark = content.find("](", pos);
        if (mark == std::string_view::npos) break;
        const std::string_view before = content.substr(pos, mark - pos);
        const bool image = before.ends_with('!') || before.find("![") != std::string_view::npos;
        const std::size_t close = image ? content.find(')', mark + 2) : std::string_view::npos;
        if (close == std::string_view::npos) {
            pos = mark + 2;
            continue;
        }
        append_new(out, trimmed(content.substr(mark + 2, close - mark - 2)));
        pos = close + 1;
    }
    return out;
}

std::vector<std::string> extract_named_refs(std::string_view content, const std::array<std::string_view, 3>& prefixes) {
    std::vector<std::string> out;
    const auto ref_char = [](char c) { return is_ascii_alnum(c) || c == '/' || c == '_' || c == '-'; };
    for_each_word(content, [&](std::string_view word) {
        const std::string_view stripped =
            strip_ends(word, [](char c) { return c != '(' && c != ')' && c != ',' && c != ';'; });
        if (stripped.empty()) return;
        // No character outside ASCII lower-cases to a letter of the (ASCII)
        // prefixes, so a word whose first bytes do not spell one in ASCII
        // cannot match, and most words need no full lower-casing.
        const bool may_match = std::ranges::any_of(prefixes, [&](std::string_view prefix) {
            return stripped.size() >= prefix.size() && unicode::ascii_lower(stripped.substr(0, prefix.size())) == prefix;
        });
        if (!may_match) return;
        const std::string lower = unicode::to_lower_full(stripped);
        for (const std::string_view prefix : prefixes) {
            if (!std::string_view(lower).starts_with(prefix)) continue;
            append_new(out, std::string(strip_ends(std::string_view(lower).substr(prefix.size()), ref_char)));
        }
    });
    return out;
}

std::string sanitize_markdown(std::string_view text) {
    static constexpr std::array<std::string_view, 10> MARKERS = {
        "bearer ",       "api key",       "setup code",   "password:",     "client_secret",
        "refresh_token", "access_token",  "hidden prompt", "system prompt", "developer prompt",
    };
    std::string out;
    bool first = true;
    for (const std::string_view line : text_lines(text)) {
        if (!first) out.push_back('\n');
        first = false;
        const std::string_view start = unicode::trim_start(line);
        const bool secret = unicode::contains_any_ascii_ci(unicode::to_lower_full(line), MARKERS) ||
                            start.starts_with("sk-") || start.starts_with("ghp_") || start.starts_with("xox") ||
                            looks_like_jwt(unicode::trim_whitespace(line));
        out.append(secret ? std::string_view("[redacted]") : line);
    }
    return out;
}

MemoryNote memory_note_from_content(std::string_view path, std::string_view relative_path, std::string_view content,
                                    std::string_view source) {
    MemoryNote note;
    note.id = "note-" + stable_slug(relative_path);
    note.title = memory_note_title(content, relative_path);
    note.path = std::string(path);
    note.relative_path = std::string(relative_path);
    note.hash = sha256_hex(content);
    note.tags = extract_markdown_tags(content);
    note.links = extract_wiki_links(content);
    note.frontmatter = extract_frontmatter_lines(content);
    note.attachments = extract_attachments(content);
    note.project_refs = extract_named_refs(content, PROJECT_PREFIXES);
    note.agent_refs = extract_named_refs(content, AGENT_PREFIXES);
    note.source = std::string(source);
    note.updated_at = now_rfc3339();
    return note;
}

std::string normalize_memory_key(std::string_view text) {
    std::string_view t = unicode::trim_whitespace(text);
    while (t.ends_with(".md")) t.remove_suffix(3);
    while (t.ends_with(".markdown")) t.remove_suffix(9);
    const std::string lower = unicode::to_lower_full(t);
    std::string out;
    bool pending_space = false;
    for (const char c : lower) {
        if (!is_ascii_alnum(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

std::string relative_memory_path(std::string_view path, std::string_view root) {
    std::string p = workspace::normalize_memory_path(path);
    const std::string r = workspace::normalize_memory_path(root);
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
    return p;
}

void compute_memory_backlinks(std::vector<MemoryNote>& notes) {
    // Notes (by index, in list order) under each key one of their links has.
    std::unordered_map<std::string, std::vector<std::size_t>> linkers;
    for (std::size_t s = 0; s < notes.size(); ++s) {
        for (const std::string& link : notes[s].links) {
            std::vector<std::size_t>& list = linkers[normalize_memory_key(file_stem_of(link))];
            if (list.empty() || list.back() != s) list.push_back(s);
        }
    }
    std::vector<std::vector<std::string>> backlinks(notes.size());
    std::vector<std::size_t> sources;
    for (std::size_t t = 0; t < notes.size(); ++t) {
        const MemoryNote& target = notes[t];
        const std::array<std::string, 3> keys = {normalize_memory_key(file_stem_of(target.relative_path)),
                                                 normalize_memory_key(target.title),
                                                 normalize_memory_key(target.relative_path)};
        sources.clear();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys[k]) !=
                keys.begin() + static_cast<std::ptrdiff_t>(k))
                continue;
            const auto found = linkers.find(keys[k]);
            if (found != linkers.end()) sources.insert(sources.end(), found->second.begin(), found->second.end());
        }
        std::ranges::sort(sources);
        const auto [last, end] = std::ranges::unique(sources);
        sources.erase(last, end);
        std::unordered_set<std::string_view> seen;
        for (const std::size_t s : sources) {
            if (notes[s].path == target.path) continue;
            if (seen.insert(notes[s].relative_path).second) backlinks[t].push_back(notes[s].relative_path);
        }
    }
    for (std::size_t t = 0; t < notes.size(); ++t) notes[t].backlinks = std::move(backlinks[t]);
}

}  // namespace talix::memory::vault
