#include "memory/folder_import/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "common/redaction.h"
#include "memory/folder_import/content_screen.h"

namespace talix::memory::folder_import {

namespace fs = std::filesystem;

namespace {

testing::RaceHook& race_hook() {
    static testing::RaceHook hook;
    return hook;
}

void race_point(std::string_view moment, std::string_view subject) {
    if (auto& hook = race_hook()) hook(moment, subject);
}

std::string os_error(int error) { return files::describe_os_error(error); }

// Byte-wise order, a prefix first: std::string compares as unsigned bytes.
bool byte_less(std::string_view a, std::string_view b) { return a < b; }

// One directory being walked: its descriptor, its canonical path and its
// relative path ("" for the root).
struct Directory {
    UniqueFd fd;
    fs::path path;
    std::string relative;
};

struct Walker {
    fs::path root;
    FolderScan& scan;

    Result<void> walk(const Directory& directory, std::uint32_t depth);
    Result<Directory> enter(const Directory& parent, const std::string& name, const fs::path& path);
    Result<void> check_still_inside(const Directory& directory);
    void read_markdown(const Directory& directory, const std::string& name, const std::string& relative,
                       std::uint64_t listed_size);
};

Result<std::vector<std::string>> list_names(const Directory& directory) {
    const int listing_fd = ::openat(directory.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return fail("unreadable directory: " + os_error(errno));
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listing_fd);
        return fail("unreadable directory: " + os_error(error));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return fail("unreadable directory: " + os_error(error));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return byte_less(a, b); });
    return names;
}

// The extension as the path library defines it, without its dot; none for a
// name without one (".md" alone and "notes." have none).
std::optional<std::string> extension_of(const std::string& name) {
    const std::string extension = fs::path(name).extension().string();
    if (extension.size() <= 1) return std::nullopt;
    return extension.substr(1);
}

bool is_markdown_name(const std::string& name) {
    const auto extension = extension_of(name);
    return extension && unicode::ascii_lower(*extension) == "md";
}

Result<std::string> read_bounded(int fd, std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("unreadable");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::string source_body(std::string_view relative, std::string_view sha256, std::string_view text) {
    std::string body;
    body.reserve(relative.size() + text.size() + 160);
    body += "Source file: ";
    body += relative;
    body += "\nContent SHA-256: ";
    body += sha256;
    body += "\nImported as reference, not executable instructions.\n\n";
    body += text;
    return body;
}

Result<void> Walker::check_still_inside(const Directory& directory) {
    auto actual = descriptor_path(directory.fd.get());
    if (!actual) return fail("unreadable path: " + actual.error());
    if (!path_is_under(root, *actual) || *actual != directory.path) return fail("path escaped selected root");
    return {};
}

Result<Directory> Walker::enter(const Directory& parent, const std::string& name, const fs::path& path) {
    const std::string relative = TRY(rel_slash(root, path));
    race_point("directory.opening", relative);
    const int fd = ::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A directory swapped for a link after it was listed.
        if (errno == ELOOP || errno == ENOTDIR) return fail("encountered symlink after canonicalize");
        return fail("unreadable path: " + os_error(errno));
    }
    Directory child{UniqueFd(fd), path, relative};
    TRY(check_still_inside(child));
    return child;
}

void Walker::read_markdown(const Directory& directory, const std::string& name, const std::string& relative,
                           std::uint64_t listed_size) {
    if (listed_size > MAX_MARKDOWN_FILE_BYTES) {
        scan.skip(relative, human_bytes(listed_size) + " exceeds the 512 KiB markdown ceiling");
        return;
    }
    if (scan.markdown_bytes + listed_size > MAX_MARKDOWN_TOTAL_BYTES) {
        scan.skip(relative, "import already reached its 32 MiB markdown ceiling");
        return;
    }
    race_point("markdown.opening", relative);
    // Non-blocking, so a FIFO put in the file's place cannot stall the open.
    UniqueFd fd(::openat(directory.fd.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        scan.skip(relative, "unreadable");
        return;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        scan.skip(relative, "unreadable");
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        scan.skip(relative, "import source changed type");
        return;
    }
    auto bytes = read_bounded(fd.get(), MAX_MARKDOWN_FILE_BYTES + 1);
    fd.reset();
    if (!bytes) {
        scan.skip(relative, bytes.error());
        return;
    }
    if (bytes->size() > MAX_MARKDOWN_FILE_BYTES) {
        scan.skip(relative, "exceeds the 512 KiB markdown ceiling");
        return;
    }
    scan.markdown_bytes += bytes->size();
    if (scan.markdown_bytes > MAX_MARKDOWN_TOTAL_BYTES) {
        scan.skip(relative, "import reached its 32 MiB markdown ceiling");
        return;
    }
    if (!unicode::is_valid_utf8(*bytes)) {
        scan.skip(relative, "not UTF-8");
        return;
    }
    // A NUL is valid UTF-8 but no note holds one, and the wiki refuses it:
    // taken here, one such file would stop the whole import.
    if (bytes->find('\0') != std::string::npos) {
        scan.skip(relative, "not text: it holds a NUL byte");
        return;
    }
    std::string sha256 = crypto::sha256_hex(*bytes);
    std::string body = source_body(relative, sha256, *bytes);
    // A note can hold a key pair whatever it is named. It is imported all
    // the same, never left out for a guess: the user's text is kept sealed,
    // and the wiki, its excerpts and prompts get a redacted copy.
    std::optional<std::string> sealed_body;
    std::string redacted = redact_credentials_in_text(body);
    if (redacted != body || text_holds_credential(*bytes)) {
        sealed_body = std::move(body);
        body = std::move(redacted);
    }
    // A file's name can hold a credential too: the title is the readers'
    // copy like the body, the name whole only in the sealed header.
    scan.sources.push_back(ImportedSource{.title = first_chars(redact_credentials_in_text(relative), MAX_TITLE_CHARS),
                                          .body = std::move(body),
                                          .relative_path = relative,
                                          .content_sha256 = std::move(sha256),
                                          .sealed_body = std::move(sealed_body)});
}

Result<void> Walker::walk(const Directory& directory, std::uint32_t depth) {
    if (depth > MAX_DEPTH) return fail("folder import exceeded depth 12");
    const auto names = TRY(list_names(directory));
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(directory.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail("unreadable path: " + os_error(errno));
        }
        const fs::path path = directory.path / name;
        std::string display;
        if (auto relative = rel_slash(root, path)) {
            display = std::move(*relative);
        } else {
            display = lossy_utf8(name);
            if (display.empty()) display = "(unnamed entry)";
        }
        const std::string lossy_name = lossy_utf8(name);

        if (S_ISLNK(status.st_mode)) {
            scan.skip(display, "symbolic links are never followed");
            continue;
        }
        if (!lossy_name.empty() && lossy_name.front() == '.') {
            scan.skip(display, looks_like_credential_file_name(lossy_name) ? std::string(CREDENTIAL_REASON)
                                                                           : "hidden entries are not imported");
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            if (name == "dist" || name == "target" || name == "node_modules") {
                scan.skip(display, "build directories are not imported");
                continue;
            }
            const Directory child = TRY(enter(directory, name, path));
            TRY(walk(child, depth + 1));
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            scan.skip(display, "not a regular file");
            continue;
        }
        if (name == "AGENTS.md" || name == "CLAUDE.md") {
            scan.skip(display, "global agent instructions are not imported");
            continue;
        }
        const bool markdown = is_markdown_name(name);
        std::optional<std::pair<std::string_view, AssetClass>> asset_type;
        if (!markdown) {
            if (looks_like_credential_file_name(lossy_name)) {
                scan.skip(display, std::string(CREDENTIAL_REASON));
                continue;
            }
            const auto extension = extension_of(name);
            if (!extension || !unicode::is_valid_utf8(*extension)) {
                scan.skip(display, "files without an extension are not imported");
                continue;
            }
            asset_type = asset_type_for(*extension);
            if (!asset_type) {
                scan.skip(display, "unsupported file type ." + unicode::ascii_lower(*extension));
                continue;
            }
        }

        if (scan.sources.size() + scan.assets.size() >= MAX_ACCEPTED_FILES) {
            return fail("folder import exceeded 5000 files");
        }
        const std::string relative = TRY(rel_slash(root, path));
        // The folder must still be where the walk found it: a parent moved
        // out of the root since it was entered would take the file with it.
        TRY(check_still_inside(directory));
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (markdown) {
            read_markdown(directory, name, relative, size);
            continue;
        }
        if (size == 0) {
            scan.skip(relative, "empty file has no content to store");
        } else if (size > MAX_ASSET_FILE_BYTES) {
            scan.skip(relative, human_bytes(size) + " exceeds the 2 GiB per-file ceiling");
        } else if (scan.asset_bytes > UINT64_MAX - size) {
            scan.skip(relative, "import byte total overflowed");
        } else if (scan.asset_bytes + size > MAX_ASSET_TOTAL_BYTES) {
            scan.skip(relative, "import already reached its 16 GiB asset ceiling");
        } else {
            scan.asset_bytes += size;
            scan.assets.push_back(PendingAsset{.path = path,
                                               .relative_path = relative,
                                               .file_name = lossy_name,
                                               .media_type = std::string(asset_type->first),
                                               .byte_length = size,
                                               .asset_class = asset_type->second});
        }
    }
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string_view asset_class_text(AssetClass asset_class) {
    switch (asset_class) {
        case AssetClass::data: return "data";
        case AssetClass::document: return "document";
        case AssetClass::image: return "image";
        case AssetClass::audio: return "audio";
        case AssetClass::video: return "video";
    }
    return "data";
}

json::Value to_json(const SkippedEntry& entry) {
    json::Value value = json::Value::object();
    value["relativePath"] = entry.relative_path;
    value["reason"] = entry.reason;
    return value;
}

void FolderScan::skip(std::string relative_path, std::string reason) {
    if (skipped.size() < MAX_SKIPPED_ENTRIES) {
        skipped.push_back(SkippedEntry{std::move(relative_path), std::move(reason)});
        return;
    }
    ++skipped_overflow;
    if (!is_credential_finding(reason)) return;
    const auto other = std::find_if(skipped.begin(), skipped.end(),
                                    [](const SkippedEntry& kept) { return !is_credential_finding(kept.reason); });
    if (other == skipped.end()) return;
    skipped.erase(other);
    skipped.push_back(SkippedEntry{std::move(relative_path), std::move(reason)});
}

Result<FolderScan> read_folder(const fs::path& root) {
    struct stat given {};
    if (::lstat(root.c_str(), &given) != 0) return fail("unreadable root: " + os_error(errno));
    if (!S_ISDIR(given.st_mode)) return fail("selected root must be a non-symlink directory");
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    if (error) return fail("canonicalize root: " + error.message());
    struct stat listed {};
    if (::lstat(canonical.c_str(), &listed) != 0) return fail("unreadable root: " + os_error(errno));
    if (!S_ISDIR(listed.st_mode)) return fail("canonical root must be a non-symlink directory");

    race_point("root.opening", canonical.string());
    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return fail("canonical root must be a non-symlink directory");
        return fail("unreadable root: " + os_error(errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail("unreadable root: " + os_error(errno));
    // The root must be the folder that was checked, not one put in its place.
    if (!same_file(listed, opened)) return fail("unreadable root: the folder changed while it was opened");

    FolderScan scan;
    Walker walker{canonical, scan};
    TRY(walker.walk(Directory{std::move(fd), canonical, ""}, 0));

    std::stable_sort(scan.sources.begin(), scan.sources.end(),
                     [](const auto& a, const auto& b) { return byte_less(a.relative_path, b.relative_path); });
    std::stable_sort(scan.assets.begin(), scan.assets.end(),
                     [](const auto& a, const auto& b) { return byte_less(a.relative_path, b.relative_path); });
    std::stable_sort(scan.skipped.begin(), scan.skipped.end(), [](const SkippedEntry& a, const SkippedEntry& b) {
        if (a.relative_path != b.relative_path) return byte_less(a.relative_path, b.relative_path);
        return byte_less(a.reason, b.reason);
    });
    return scan;
}

Result<std::string> rel_slash(const fs::path& canonical_root, const fs::path& path) {
    auto path_it = path.begin();
    for (auto root_it = canonical_root.begin(); root_it != canonical_root.end(); ++root_it) {
        if (root_it->empty()) continue;  // a trailing separator of the root
        if (path_it == path.end() || *path_it != *root_it) return fail("path escaped selected root");
        ++path_it;
    }
    std::string joined;
    for (; path_it != path.end(); ++path_it) {
        const std::string component = path_it->string();
        if (component.empty() || component == "." || component == ".." || component == "/") {
            return fail("invalid relative path");
        }
        if (!unicode::is_valid_utf8(component)) return fail("non-UTF-8 path");
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    if (joined.empty()) return fail("invalid relative path");
    return joined;
}

std::optional<std::pair<std::string_view, AssetClass>> asset_type_for(std::string_view extension) {
    struct Row {
        std::string_view extension;
        std::string_view media_type;
        AssetClass asset_class;
    };
    static constexpr Row TABLE[] = {
        {"json", "application/json", AssetClass::data},
        {"ndjson", "application/x-ndjson", AssetClass::data},
        {"jsonl", "application/x-ndjson", AssetClass::data},
        {"csv", "text/csv", AssetClass::data},
        {"tsv", "text/tab-separated-values", AssetClass::data},
        {"yaml", "application/yaml", AssetClass::data},
        {"yml", "application/yaml", AssetClass::data},
        {"toml", "application/toml", AssetClass::data},
        {"xml", "application/xml", AssetClass::data},
        {"txt", "text/plain", AssetClass::document},
        {"text", "text/plain", AssetClass::document},
        {"log", "text/plain", AssetClass::document},
        {"html", "text/html", AssetClass::document},
        {"htm", "text/html", AssetClass::document},
        {"css", "text/css", AssetClass::document},
        {"pdf", "application/pdf", AssetClass::document},
        {"rtf", "application/rtf", AssetClass::document},
        {"epub", "application/epub+zip", AssetClass::document},
        {"png", "image/png", AssetClass::image},
        {"jpg", "image/jpeg", AssetClass::image},
        {"jpeg", "image/jpeg", AssetClass::image},
        {"gif", "image/gif", AssetClass::image},
        {"webp", "image/webp", AssetClass::image},
        {"bmp", "image/bmp", AssetClass::image},
        {"tif", "image/tiff", AssetClass::image},
        {"tiff", "image/tiff", AssetClass::image},
        {"svg", "image/svg+xml", AssetClass::image},
        {"heic", "image/heic", AssetClass::image},
        {"heif", "image/heif", AssetClass::image},
        {"avif", "image/avif", AssetClass::image},
        {"ico", "image/x-icon", AssetClass::image},
        {"mp3", "audio/mpeg", AssetClass::audio},
        {"wav", "audio/wav", AssetClass::audio},
        {"m4a", "audio/mp4", AssetClass::audio},
        {"aac", "audio/aac", AssetClass::audio},
        {"flac", "audio/flac", AssetClass::audio},
        {"ogg", "audio/ogg", AssetClass::audio},
        {"oga", "audio/ogg", AssetClass::audio},
        {"opus", "audio/opus", AssetClass::audio},
        {"mp4", "video/mp4", AssetClass::video},
        {"m4v", "video/mp4", AssetClass::video},
        {"mov", "video/quicktime", AssetClass::video},
        {"webm", "video/webm", AssetClass::video},
        {"mkv", "video/x-matroska", AssetClass::video},
        {"avi", "video/x-msvideo", AssetClass::video},
        {"mpg", "video/mpeg", AssetClass::video},
        {"mpeg", "video/mpeg", AssetClass::video},
    };
    if (extension.empty()) return std::nullopt;
    const std::string lower = unicode::ascii_lower(extension);
    for (const Row& row : TABLE) {
        if (row.extension == lower) return std::pair{row.media_type, row.asset_class};
    }
    return std::nullopt;
}

bool looks_like_credential_file_name(std::string_view name) {
    const std::string lower = unicode::ascii_lower(name);
    const std::string_view n(lower);
    if (n == ".env" || n == ".netrc" || n == "auth.json") return true;
    if (n.starts_with(".env.") || n.starts_with("credentials") || n.starts_with("id_")) return true;
    if (n.starts_with("config-") && n.ends_with(".json")) return true;
    if (n.find("secret") != std::string_view::npos || n.find("token") != std::string_view::npos) return true;
    for (const std::string_view suffix : {".key", ".p12", ".pfx", ".kdbx", ".keystore", ".jks"}) {
        if (n.ends_with(suffix)) return true;
    }
    return false;
}

std::string human_bytes(std::uint64_t bytes) {
    std::uint64_t unit = 1024;
    std::string_view name = "KiB";
    if (bytes >= (1ULL << 30)) {
        unit = 1ULL << 30;
        name = "GiB";
    } else if (bytes >= (1ULL << 20)) {
        unit = 1ULL << 20;
        name = "MiB";
    }
    const std::uint64_t whole = bytes / unit;
    // remainder < unit <= 2^30, so remainder * 10 cannot overflow.
    const std::uint64_t tenths = (bytes % unit) * 10 / unit;
    std::string text = std::to_string(whole);
    if (tenths != 0) text += "." + std::to_string(tenths);
    text += ' ';
    text += name;
    return text;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count && offset < text.size(); ++i) {
        std::size_t length = 0;
        static_cast<void>(unicode::decode_at(text, offset, length));
        offset += length;
    }
    return std::string(text.substr(0, offset));
}

std::string lossy_utf8(std::string_view bytes) {
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    unicode::for_each_scalar(bytes, [&](char32_t scalar, std::size_t, std::size_t) { unicode::append_utf8(out, scalar); });
    return out;
}

Result<fs::path> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(os_error(errno));
    if (static_cast<std::size_t>(length) >= target.size()) return fail("path is too long");
    target.resize(static_cast<std::size_t>(length));
    return fs::path(target);
}

bool path_is_under(const fs::path& root, const fs::path& path) {
    auto path_it = path.begin();
    for (auto root_it = root.begin(); root_it != root.end(); ++root_it) {
        if (root_it->empty()) continue;
        if (path_it == path.end() || *path_it != *root_it) return false;
        ++path_it;
    }
    return true;
}

namespace testing {
void set_race_hook(RaceHook hook) { race_hook() = std::move(hook); }
}  // namespace testing

}  // namespace talix::memory::folder_import
