#include "ruvek/attachments/attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unicode.h"
#include "common/redaction.h"
#include "ruvek/attachments/sniff.h"
#include "ruvek/attachments/text_decode.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::string_view EMPTY = "The file is empty";
constexpr std::string_view NOT_A_KIND =
    "This kind of file cannot be attached: only text, Markdown, source code, CSV, JSON, PDF and PNG, JPEG, WebP or "
    "GIF images";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string lower_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return unicode::ascii_lower(name.substr(dot + 1));
}

std::string text_media_type(std::string_view name) {
    const std::string ext = lower_extension(name);
    if (ext == "md" || ext == "markdown") return "text/markdown";
    if (ext == "csv") return "text/csv";
    if (ext == "json") return "application/json";
    return "text/plain";
}

std::size_t count_of(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// The text as kept: credentials of every known kind replaced, and how many.
void keep_text(ReadAttachment& out, std::string text) {
    std::string redacted = redact_credentials_in_text(text);
    const std::size_t before = count_of(text, REDACTED_TEXT);
    const std::size_t after = count_of(redacted, REDACTED_TEXT);
    out.redactions = after > before ? after - before : 0;
    out.text = std::move(redacted);
}

std::string limit_sentence(std::string_view what, std::size_t limit) {
    return "The file is larger than the " + std::to_string(limit / (1024 * 1024)) + " MiB " + std::string(what) +
           " may be";
}

}  // namespace

Result<std::string> attachment_name(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.empty() || unicode::trim_whitespace(name).empty()) return fail("The file has no name");
    if (name.size() > NAME_LIMIT) return fail("The file name is longer than 255 bytes");
    if (!unicode::is_valid_utf8(name)) return fail("The file name is not valid text");
    bool control = false;
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) { control = control || is_control(c); });
    if (control) return fail("The file name contains control characters");
    return std::string(name);
}

Result<ReadAttachment> read_attachment_bytes(std::string_view name, std::string_view bytes,
                                             const ReadControl& control) {
    ReadAttachment out;
    out.name = TRY(attachment_name(name));
    out.size = bytes.size();
    if (bytes.empty()) return fail(std::string(EMPTY));
    switch (sniff(bytes)) {
    case Sniffed::text: {
        if (bytes.size() > TEXT_LIMIT) return fail(limit_sentence("a text", TEXT_LIMIT));
        std::optional<DecodedText> decoded = decode_text(bytes);
        if (!decoded) return fail(std::string(NOT_A_KIND));
        if (unicode::trim_whitespace(decoded->utf8).empty()) return fail("The file holds only white space");
        out.kind = KIND_TEXT;
        out.media_type = text_media_type(out.name);
        keep_text(out, std::move(decoded->utf8));
        return out;
    }
    case Sniffed::pdf: {
        if (bytes.size() > PDF_LIMIT) return fail(limit_sentence("a PDF", PDF_LIMIT));
        out.kind = KIND_PDF;
        out.media_type = "application/pdf";
        // Each page after a form feed, so a long PDF's passages keep their page.
        keep_text(out, TRY(pdf_pages_in_child(bytes, TEXT_LIMIT, control)));
        return out;
    }
    case Sniffed::png:
    case Sniffed::jpeg:
    case Sniffed::webp:
    case Sniffed::gif: {
        if (bytes.size() > IMAGE_LIMIT) return fail(limit_sentence("an image", IMAGE_LIMIT));
        const ImageHeader header = TRY(read_image_header(bytes));
        out.kind = KIND_IMAGE;
        out.width = header.width;
        out.height = header.height;
        if (header.media_type == "image/gif") {
            // Providers take still pictures: the first frame, as a PNG.
            out.image = TRY(gif_first_frame_png(bytes));
            if (out.image.size() > IMAGE_LIMIT) return fail(limit_sentence("an image", IMAGE_LIMIT));
            out.media_type = "image/png";
        } else {
            out.image = std::string(bytes);
            out.media_type = header.media_type;
        }
        return out;
    }
    case Sniffed::binary: break;
    }
    return fail(std::string(NOT_A_KIND));
}

Result<ReadAttachment> read_attachment_file(std::string_view path, const ReadControl& control) {
    const FileBytes file = TRY(read_file_bytes(path));
    return read_attachment_bytes(file.name, file.bytes, control);
}

namespace {

// A chosen file opened for reading, with its name; closed on destruction.
struct OpenedFile {
    std::string name;
    int fd = -1;
    struct stat st {};
    OpenedFile() = default;
    OpenedFile(OpenedFile&& other) noexcept : name(std::move(other.name)), fd(std::exchange(other.fd, -1)), st(other.st) {}
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    OpenedFile& operator=(OpenedFile&&) = delete;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

Result<OpenedFile> open_chosen(std::string_view path) {
    if (path.empty() || path.front() != '/') return fail("Choose the file again: its path is not absolute");
    if (path.find('\0') != std::string_view::npos) return fail("Choose the file again: its path is not valid");
    OpenedFile file;
    file.name = TRY(attachment_name(path));
    const std::string p(path);
    // Non-blocking, so a FIFO put where the file was never holds the lane.
    file.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail("The file is no longer there");
        if (errno == EACCES || errno == EPERM) return fail("The file cannot be read: permission denied");
        return fail(std::string("The file cannot be read: ") + std::strerror(errno));
    }
    if (::fstat(file.fd, &file.st) != 0) return fail(std::string("The file cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(file.st.st_mode)) return fail("Only a regular file can be attached");
    return file;
}

// The file's device, inode, size and its change and modification times to
// the nanosecond: a write (even one that puts the modification time back)
// changes the change time.
std::string identity_of(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

Result<std::string> file_identity(std::string_view path) {
    const OpenedFile file = TRY(open_chosen(path));
    return identity_of(file.st);
}

Result<FileBytes> read_file_bytes(std::string_view path) {
    const OpenedFile file = TRY(open_chosen(path));
    // The largest any kind may be; the kind's own limit is checked on the
    // bytes, so a file that grows while it is read is still bounded.
    constexpr std::size_t READ_LIMIT = IMAGE_LIMIT > PDF_LIMIT ? IMAGE_LIMIT : PDF_LIMIT;
    if (static_cast<std::uint64_t>(file.st.st_size) > READ_LIMIT)
        return fail(limit_sentence("any attachment", READ_LIMIT));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(file.st.st_size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("The file cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == bytes.size() && got <= READ_LIMIT) bytes.resize(std::min(bytes.size() * 2, READ_LIMIT + 1));
    }
    if (got > READ_LIMIT) return fail(limit_sentence("any attachment", READ_LIMIT));
    bytes.resize(got);
    FileBytes out{file.name, std::move(bytes), identity_of(file.st)};
    // Changed while it was read: what was read is not the file's.
    struct stat after {};
    if (::fstat(file.fd, &after) != 0 || identity_of(after) != out.identity) out.identity.clear();
    return out;
}

json::Value attachment_summary(std::string_view attachment_id, const ReadAttachment& attachment) {
    json::Value out = json::Value::object();
    out["attachmentId"] = std::string(attachment_id);
    out["name"] = attachment.name;
    out["kind"] = attachment.kind;
    out["mediaType"] = attachment.media_type;
    out["size"] = attachment.size;
    out["redactions"] = attachment.redactions;
    if (attachment.kind == KIND_IMAGE) {
        out["width"] = attachment.width;
        out["height"] = attachment.height;
    }
    return out;
}

std::string marked_context(const ReadAttachment& attachment) {
    // The name cannot hold a line break (no control characters), so the
    // marks stay one line each.
    const std::string label = attachment.kind == KIND_PDF ? "PDF" : "file";
    return "[Attached " + label + " \"" + attachment.name + "\" (" + attachment.media_type + ")]\n" +
           attachment.text + "\n[End of attached " + label + " \"" + attachment.name + "\"]";
}

}  // namespace talix::ruvek::attachments
