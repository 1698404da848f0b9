#include "memory/brain_files/naming.h"

#include "base/unicode.h"
#include "crypto/sha256.h"

namespace talix::memory::brain_files {
namespace {

std::vector<std::string> path_pieces(std::string_view title) {
    std::string path(unicode::trim_whitespace(title));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = unicode::trim_whitespace(std::string_view(path).substr(start, end - start));
        const bool drive = piece.size() == 2 && piece[1] == ':' &&
                           ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z'));
        if (!piece.empty() && piece != "." && !drive) pieces.emplace_back(piece);
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::string slug(std::string_view text) {
    std::string out;
    bool gap = false;
    std::size_t chars = 0;
    bool done = false;
    unicode::for_each_scalar(unicode::trim_whitespace(text), [&](char32_t c, std::size_t, std::size_t) {
        if (done) return;
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        const bool slug_char = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!slug_char) {
            gap = true;
            return;
        }
        if (gap && !out.empty()) {
            out.push_back('-');
            ++chars;
        }
        gap = false;
        out.push_back(static_cast<char>(c));
        ++chars;
        if (chars >= 64) done = true;
    });
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string account_segment(std::string_view account_ref) {
    std::string segment = slug(account_ref);
    if (!segment.empty()) return segment;
    return "account-" + crypto::sha256_hex(account_ref).substr(0, 12);
}

Result<std::string> brain_file_name(const types::MemoryRecord& record) {
    const std::string& id = record.memory_id;
    std::string stem = id;
    if (id.starts_with("wiki:")) {
        const std::string_view rest = std::string_view(id).substr(5);
        if (rest.starts_with("h.")) {
            const auto& data = record.data;
            if (data.is_object() && data.contains("projection") && data["projection"].is_object() &&
                data["projection"].contains("wikiItemId") && data["projection"]["wikiItemId"].is_string()) {
                stem = data["projection"]["wikiItemId"].get<std::string>();
            }
        } else {
            const std::size_t colon = rest.find(':');
            stem = std::string(colon == std::string_view::npos ? rest : rest.substr(colon + 1));
        }
    }
    const std::string name = slug(stem);
    if (name.empty()) return fail("memory " + id + " has no characters that can name a file");
    return name + ".md";
}

Result<WikiSourcePath> wiki_source_file(std::string_view title) {
    auto pieces = path_pieces(title);
    for (const auto& piece : pieces) {
        if (piece == "..") return fail("wiki source path escapes the brain files root");
    }
    if (pieces.empty()) return fail("wiki source record has no imported path to name its file");
    WikiSourcePath out;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::string folder = slug(pieces[i]);
        if (folder.empty()) return fail("wiki source path has a directory that cannot name a folder");
        out.folders.push_back(std::move(folder));
    }
    std::string last = pieces.back();
    if (last.ends_with(".markdown")) {
        last.resize(last.size() - 9);
    } else if (last.ends_with(".md")) {
        last.resize(last.size() - 3);
    }
    const std::string file = slug(last);
    if (file.empty()) return fail("wiki source path has no characters that can name a file");
    out.file_name = file + ".md";
    return out;
}

}  // namespace talix::memory::brain_files
