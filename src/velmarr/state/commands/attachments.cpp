#include "velmarr/state/commands/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/base64.h"
#include "velmarr/state/commands/text.h"

namespace talix::velmarr::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_NAME = "attachment";

std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

bool has_non_space(std::string_view text) { return !unicode::trim_whitespace(text).empty(); }

// A supplied media type is used when it is not blank and at most 160 bytes.
std::optional<std::string> usable_media_type(const std::optional<std::string>& supplied) {
    if (supplied && has_non_space(*supplied) && supplied->size() <= MEDIA_TYPE_LIMIT) return supplied;
    return std::nullopt;
}

bool kept_in_safe_name(char32_t c) {
    if (c == U' ' || c == U'-' || c == U'.' || c == U'_') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool magic_matches(std::string_view type, std::string_view bytes) {
    if (type == "image/png") return bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n");
    if (type == "image/jpeg") return bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff");
    if (type == "image/gif") return bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"));
    if (type == "image/webp") return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
    if (type == "image/avif") return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" && bytes.substr(8, 4) == "avif";
    return false;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Velmarr could not write the attachment: " + os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::optional<std::string> attachment_image_media_type(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string extension = name.substr(dot + 1);
    if (!unicode::is_valid_utf8(extension)) return std::nullopt;
    const std::string lower = unicode::ascii_lower(extension);
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    if (lower == "avif") return "image/avif";
    return std::nullopt;
}

std::string safe_attachment_name(std::string_view name) {
    // The last component, read with "/" as the only separator; trailing
    // slashes are ignored as a path's final component ignores them.
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") last = DEFAULT_NAME;
    std::string out;
    std::size_t kept = 0;
    unicode::for_each_scalar(last, [&](char32_t c, std::size_t, std::size_t) {
        if (kept >= SAFE_NAME_LIMIT) return;
        unicode::append_utf8(out, kept_in_safe_name(c) ? c : U'_');
        ++kept;
    });
    if (out.find_first_not_of(". ") == std::string::npos) return std::string(DEFAULT_NAME);
    return out;
}

Result<std::vector<VelmarrAttachment>> normalize_attachments(std::vector<VelmarrAttachment> attachments) {
    if (attachments.size() > ATTACHMENT_LIMIT) return fail("Velmarr accepts at most 20 attachments per turn.");
    for (auto& attachment : attachments) {
        std::error_code error;
        const fs::path resolved = fs::canonical(attachment.path, error);
        if (error) return fail("Attachment no longer exists: " + attachment.name);
        struct stat info {};
        if (::stat(resolved.c_str(), &info) != 0) {
            return fail("Velmarr could not inspect " + attachment.name + ": " + os_error(errno));
        }
        const bool file = S_ISREG(info.st_mode);
        if (!file && !S_ISDIR(info.st_mode)) return fail("Attachment is not a regular file or folder: " + attachment.name);
        attachment.kind = file ? "file" : "folder";
        const std::string final_name = resolved.filename().string();
        if (!final_name.empty() && unicode::is_valid_utf8(final_name)) attachment.name = final_name;
        if (!has_non_space(attachment.id)) attachment.id = "attachment-" + new_uuid_v4();
        attachment.path = utf8_repaired(resolved.string());
        attachment.media_type = usable_media_type(attachment.media_type);
        if (!attachment.media_type) attachment.media_type = attachment_image_media_type(resolved);
        attachment.size_bytes = file ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size))
                                     : std::nullopt;
    }
    return attachments;
}

std::vector<VelmarrAttachment> attachments_from_paths(const std::vector<std::string>& paths) {
    std::vector<VelmarrAttachment> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        std::string name = fs::path(path).filename().string();
        if (name.empty() || !unicode::is_valid_utf8(name)) name = std::string(DEFAULT_NAME);
        out.push_back(VelmarrAttachment{
            .id = "attachment-" + new_uuid_v4(), .name = std::move(name), .path = path, .kind = "file"});
    }
    return out;
}

std::vector<VelmarrAttachment> queued_batch_attachments(const std::vector<QueuedTurn>& batch) {
    std::vector<VelmarrAttachment> out;
    for (const auto& turn : batch) out.insert(out.end(), turn.attachments.begin(), turn.attachments.end());
    return out;
}

Result<std::optional<VelmarrAttachment>> stage_attachment_chunk(const fs::path& state_dir,
                                                                const AttachmentChunk& chunk) {
    if (chunk.bytes.size() > ATTACHMENT_CHUNK_LIMIT) return fail("Attachment chunk is too large.");
    const auto upload = canonical_uuid(chunk.upload_id);
    if (!upload) return fail("Attachment upload identifier is invalid.");
    const std::string safe_name = safe_attachment_name(chunk.name);
    if (state_dir.empty()) return fail("Velmarr attachment directory is unavailable.");
    // Pasted data is the user's own: the folders are the owner's alone.
    const fs::path attachments_dir = state_dir / "attachments";
    const fs::path folder = attachments_dir / "pasted";
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return fail("Velmarr could not create its attachment directory: " + made.message());
    ::chmod(attachments_dir.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    const fs::path partial = folder / (*upload + ".part");
    struct stat info {};
    const std::uint64_t staged = ::stat(partial.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;

    std::uint64_t total = 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (chunk.offset == 0) {
        if (staged > 0 && ::unlink(partial.c_str()) != 0) {
            return fail("Velmarr could not restart attachment staging: " + os_error(errno));
        }
        flags |= O_TRUNC;
        total = chunk.bytes.size();
    } else {
        if (staged != chunk.offset) return fail("Attachment chunks arrived out of order.");
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - chunk.offset;
        total = chunk.bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : chunk.offset + chunk.bytes.size();
        if (total > PASTED_ATTACHMENT_LIMIT) {
            return fail("Pasted attachments are limited to 512 MB; use Attach file for larger media.");
        }
        flags |= O_APPEND;
    }
    UniqueFd fd(::open(partial.c_str(), flags, 0600));
    if (!fd) return fail("Velmarr could not stage the attachment: " + os_error(errno));
    TRY(write_all(fd.get(), chunk.bytes));
    if (::fdatasync(fd.get()) != 0) return fail("Velmarr could not finish the attachment: " + os_error(errno));
    fd.reset();
    if (!chunk.done) return std::optional<VelmarrAttachment>();

    const fs::path finished = folder / (*upload + "-" + safe_name);
    if (::rename(partial.c_str(), finished.c_str()) != 0) {
        return fail("Velmarr could not finalize the attachment: " + os_error(errno));
    }
    return std::optional<VelmarrAttachment>(VelmarrAttachment{
        .id = "attachment-" + *upload,
        .name = safe_name,
        .path = utf8_repaired(finished.string()),
        .kind = "file",
        .media_type = usable_media_type(chunk.media_type),
        .size_bytes = total,
    });
}

Result<std::optional<std::string>> attachment_preview(std::string_view path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(fs::path(std::string(path)), error);
    if (error) return fail("Attachment preview is no longer available.");
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        return fail("Velmarr could not inspect the attachment preview: " + os_error(errno));
    }
    const auto type = attachment_image_media_type(resolved);
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > PREVIEW_LIMIT || !type) {
        return std::optional<std::string>();
    }
    std::ifstream in(resolved, std::ios::binary);
    std::string bytes;
    if (in) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!in && !in.eof()) return fail("Velmarr could not read the attachment preview: " + os_error(errno));
    if (bytes.size() > PREVIEW_LIMIT) return std::optional<std::string>();
    if (!magic_matches(*type, bytes)) return std::optional<std::string>();
    return std::optional<std::string>("data:" + *type + ";base64," + crypto::base64_encode(bytes));
}

}  // namespace talix::velmarr::commands
