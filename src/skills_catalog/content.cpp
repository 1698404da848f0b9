#include "skills_catalog/content.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "crypto/sha256.h"

namespace talix::skills_catalog {

std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<std::string> files_digest(const std::vector<ManifestFile>& files) {
    const auto written = TRY(write_manifest_files(files));
    return sha(written);
}

Result<std::string> skill_version_digest(const SkillManifest& manifest) {
    SkillManifest copy = manifest;
    copy.author.clear();
    copy.review_evidence = nullptr;
    const auto written = TRY(write_skill_manifest(copy));
    return sha(written);
}

Result<std::string> rule_version_digest(const RuleSubmission& submission) {
    const auto written = TRY(write_rule_submission(submission));
    return sha(written);
}

bool ident(std::string_view text) {
    if (text.empty() || text.size() > 100 || text.front() == '.') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

Result<void> safe_path(std::string_view path) {
    // NUL is refused with the traversal text: C file APIs end a path at NUL,
    // so "SKILL.md\0x" would name the same file as "SKILL.md".
    if (path.empty() || path.size() > 240 || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
        return fail(std::string(INVALID_PATH));
    }
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (const auto segment : segments) {
        if (segment.empty() || segment.front() == '.') return fail(std::string(INVALID_PATH));
    }
    static constexpr std::array<std::string_view, 5> HOOKS = {"setup.py", "preinstall", "install.sh", "postinstall",
                                                              "package.json"};
    for (const auto segment : segments) {
        const auto lower = unicode::ascii_lower(segment);
        if (std::find(HOOKS.begin(), HOOKS.end(), lower) != HOOKS.end()) return fail(std::string(INSTALL_HOOK_PATH));
    }
    return {};
}

bool bounded_text(std::string_view text, std::size_t maximum) {
    if (text.size() > maximum) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    return !unicode::is_blank(text);
}

bool semantic_version(std::string_view text) {
    if (text.empty() || text.size() > 40) return false;
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '+';
    });
    if (!alphabet) return false;
    const auto core = text.substr(0, text.find_first_of("-+"));
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        const auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (part.size() > 1 && part.front() == '0') return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

bool lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace talix::skills_catalog
