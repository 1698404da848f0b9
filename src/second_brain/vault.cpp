#include "second_brain/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "second_brain/rubric.h"

namespace talix::second_brain::vault {

namespace {

constexpr std::string_view SKIPPED_FOLDERS[] = {".git", ".venv", "target", ".obsidian", "node_modules"};
constexpr std::string_view MARKDOWN_LINK = R"(\[[^\]]*\]\(([^)\s]+))";
constexpr std::string_view WIKI_LINK = R"(\[\[([^\]|#]+))";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_note_name(std::string_view name) {
    const std::string lower = unicode::to_lower_full(name);
    return ends_with(lower, ".md") || ends_with(lower, ".markdown");
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    unicode::for_each_scalar(bytes, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

std::optional<Instant> modified_of(const struct stat& st) {
    if (st.st_mtim.tv_sec <= 0) return std::nullopt;
    return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Reads at most one byte past the limit from a descriptor opened without
// following links, whatever size the metadata said.
struct NoteRead {
    std::string content;
    bool cut = false;
};
// `buffer` is the scan's one read buffer (limit plus one byte), so a note
// keeps only its own bytes.
NoteRead read_note(int dir_fd, const char* name, std::string& buffer) {
    NoteRead out;
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    buffer.resize(MAX_NOTE_BYTES + 1);
    std::size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::string_view bytes(buffer.data(), have);
    if (have > MAX_NOTE_BYTES) {
        out.cut = true;
        out.content = lossy_utf8(bytes.substr(0, MAX_NOTE_BYTES));
    } else if (unicode::is_valid_utf8(bytes)) {
        out.content.assign(bytes);
    }
    return out;
}

struct Pending {
    int fd;
    int depth;
    std::string relative;  // "" for the vault folder, else "a/b"
};

std::optional<std::chrono::year_month_day> parse_ymd(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            const char c = text[starts[p] + i];
            if (c < '0' || c > '9') return std::nullopt;
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(unsigned(parts[1])),
                                          std::chrono::day(unsigned(parts[2]))};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t space = unicode::white_space_length_at(text, i);
        if (space > 0) {
            in_word = false;
            i += space;
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        ++i;
    }
    return words;
}

std::string normalize(std::string_view path) {
    std::string_view t = unicode::trim_whitespace(path);
    while (t.substr(0, 2) == "./") t.remove_prefix(2);
    std::string s(t);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::size_t lead = 0;
    while (lead < s.size() && s[lead] == '/') ++lead;
    return unicode::to_lower_full(std::string_view(s).substr(lead));
}

Result<VaultScan> scan_vault(std::string_view root) {
    const std::string root_text(root);
    struct stat root_st {};
    if (root_text.empty() || ::stat(root_text.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
        return fail("The memory vault folder was not found at " + root_text + ".");
    const int root_fd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return fail("The memory vault folder was not found at " + root_text + ".");

    VaultScan scan;
    scan.root = root_text;
    // Keyed by normalised path, so the final order falls out of the map and
    // a later note with the same normalised path replaces the earlier one.
    std::map<std::string, VaultFile> notes;
    std::vector<Pending> stack{{root_fd, 0, ""}};
    std::string buffer;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (folder.depth > MAX_DEPTH) {
            scan.truncated = true;
            ::close(folder.fd);
            continue;
        }
        DIR* dir = ::fdopendir(folder.fd);
        if (dir == nullptr) {
            ::close(folder.fd);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        // Sorted, so which notes the limit keeps and which duplicate wins
        // does not depend on the file system's listing order.
        std::sort(names.begin(), names.end());
        const int dir_fd = ::dirfd(dir);
        std::vector<Pending> children;
        for (const std::string& raw : names) {
            const std::string name = lossy_utf8(raw);
            if (folder.depth == 0 && !name.empty() && name[0] == '.') continue;
            struct stat st {};
            if (::fstatat(dir_fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
            if (S_ISREG(st.st_mode)) {
                if (!is_note_name(name)) continue;
                std::string path = relative;
                std::replace(path.begin(), path.end(), '\\', '/');
                std::string key = normalize(path);
                if (notes.size() >= MAX_NOTES && !notes.contains(key)) {
                    scan.truncated = true;
                    continue;
                }
                NoteRead read = read_note(dir_fd, raw.c_str(), buffer);
                if (read.cut) scan.truncated = true;
                VaultFile file;
                file.path = std::move(path);
                file.words = count_words(read.content);
                file.content = std::move(read.content);
                file.modified = modified_of(st);
                notes.insert_or_assign(std::move(key), std::move(file));
            } else if (S_ISDIR(st.st_mode)) {
                if (std::find(std::begin(SKIPPED_FOLDERS), std::end(SKIPPED_FOLDERS), name) != std::end(SKIPPED_FOLDERS))
                    continue;
                if (folder.depth + 1 > MAX_DEPTH) {
                    // Not opened at all: its depth alone sets the flag.
                    scan.truncated = true;
                    continue;
                }
                const int child = ::openat(dir_fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                children.push_back({child, folder.depth + 1, relative});
            }
            // Links, devices, sockets and pipes are skipped.
        }
        ::closedir(dir);
        // Last pushed is read first: push in reverse so folders are read in
        // name order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    scan.files.reserve(notes.size());
    for (auto& [key, file] : notes) scan.files.push_back(std::move(file));
    return scan;
}

const VaultFile* VaultScan::get(std::string_view path) const {
    const std::string wanted = normalize(path);
    for (const auto& file : files)
        if (normalize(file.path) == wanted) return &file;
    return nullptr;
}

std::vector<const VaultFile*> VaultScan::under(std::string_view folder) const {
    std::string_view f = folder;
    while (!f.empty() && f.back() == '/') f.remove_suffix(1);
    const std::string prefix = normalize(f) + "/";
    std::vector<const VaultFile*> out;
    for (const auto& file : files) {
        const std::string p = normalize(file.path);
        if (p.size() >= prefix.size() && p.compare(0, prefix.size(), prefix) == 0) out.push_back(&file);
    }
    return out;
}

EffectiveDate VaultFile::effective_date(const std::vector<std::string>& date_patterns) const {
    for (const auto& pattern : date_patterns) {
        auto re = build_regex(pattern, "im");
        if (!re) continue;
        if ((*re)->NumberOfCapturingGroups() < 1) continue;
        re2::StringPiece groups[2];
        if (!(*re)->Match(re2::StringPiece(content.data(), content.size()), 0, content.size(), re2::RE2::UNANCHORED,
                          groups, 2))
            continue;
        if (groups[1].data() == nullptr) continue;
        const auto ymd = parse_ymd(std::string_view(groups[1].data(), groups[1].size()));
        if (!ymd) continue;
        return {std::chrono::sys_days(*ymd) + std::chrono::hours(12), "stated date"};
    }
    return {modified, "file modification time"};
}

std::vector<std::string> markdown_links(std::string_view text) {
    std::vector<std::string> out;
    const re2::StringPiece input(text.data(), text.size());
    if (auto md = build_regex(MARKDOWN_LINK, "")) {
        re2::StringPiece rest = input;
        std::string target;
        while (re2::RE2::FindAndConsume(&rest, **md, &target)) out.push_back(target);
    }
    if (auto wiki = build_regex(WIKI_LINK, "")) {
        re2::StringPiece rest = input;
        std::string target;
        while (re2::RE2::FindAndConsume(&rest, **wiki, &target))
            out.emplace_back(unicode::trim_whitespace(target));
    }
    return out;
}

bool is_external(std::string_view target) {
    const std::string t = unicode::to_lower_full(unicode::trim_whitespace(target));
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
        if (t.rfind(scheme, 0) == 0) return true;
    return !t.empty() && t[0] == '#';
}

std::string resolve_link(std::string_view from_path, std::string_view target) {
    std::string_view t = target.substr(0, target.find('#'));
    t = unicode::trim_whitespace(t);
    if (!t.empty() && t[0] == '/') return normalize(t);
    std::string joined;
    const auto slash = from_path.rfind('/');
    if (slash != std::string_view::npos && slash > 0)
        joined = std::string(from_path.substr(0, slash)) + "/" + std::string(t);
    else
        joined = std::string(t);
    std::vector<std::string_view> kept;
    std::string_view rest = joined;
    while (true) {
        const auto cut = rest.find('/');
        const std::string_view segment = rest.substr(0, cut);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return normalize(out);
}

}  // namespace talix::second_brain::vault
