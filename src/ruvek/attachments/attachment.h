// Files and images a user attaches to a Ruvek message: the core reads a
// chosen file (or the bytes a drop or paste handed the window), decides its
// kind from its content, keeps the text of texts and PDFs (credentials
// redacted) and the picture of images, and refuses everything else with a
// sentence that names the file. Pure functions over bytes and one read of a
// file (a PDF's text read in a child, bounded in time); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/attachments/pdf_reader.h"

namespace talix::ruvek::attachments {

inline constexpr std::size_t TEXT_LIMIT = 1024 * 1024;
inline constexpr std::size_t IMAGE_LIMIT = 10 * 1024 * 1024;
// A PDF file may be larger than the text it holds; its text keeps TEXT_LIMIT.
inline constexpr std::size_t PDF_LIMIT = 10 * 1024 * 1024;
inline constexpr std::size_t NAME_LIMIT = 255;
// Attachments one message may carry.
inline constexpr std::size_t MESSAGE_ATTACHMENT_LIMIT = 10;

inline constexpr std::string_view KIND_TEXT = "text";
inline constexpr std::string_view KIND_PDF = "pdf";
inline constexpr std::string_view KIND_IMAGE = "image";

inline constexpr std::string_view NO_IMAGES =
    "This model does not read images; choose another model or remove the image";

// One attachment as read: the name it is shown by, its kind, the media type
// of what is kept, the size of the file it came from, and what is kept (the
// text of a text or PDF, the image's bytes).
struct ReadAttachment {
    std::string name;
    std::string kind;
    std::string media_type;
    std::uint64_t size = 0;
    std::string text;
    std::string image;  // bytes, for KIND_IMAGE
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Credentials found in the text and replaced by "[redacted]".
    std::size_t redactions = 0;

    friend bool operator==(const ReadAttachment&, const ReadAttachment&) = default;
};

// A chosen file's name as shown: the last part of a path, 1 to 255 bytes,
// valid UTF-8, no control character.
[[nodiscard]] Result<std::string> attachment_name(std::string_view name);

// Reads bytes a drop or paste handed over, under the given name.
[[nodiscard]] Result<ReadAttachment> read_attachment_bytes(std::string_view name, std::string_view bytes,
                                                           const ReadControl& control = {});

// Reads the regular file at an absolute path (the file dialog's choice), at
// most its kind's limit and one byte, and then as read_attachment_bytes.
[[nodiscard]] Result<ReadAttachment> read_attachment_file(std::string_view path, const ReadControl& control = {});

// The bytes of the regular file at an absolute path, as read_attachment_file
// reads them, with the name it is shown by and its identity (empty when the
// file changed while it was read).
struct FileBytes {
    std::string name;
    std::string bytes;
    std::string identity;
};
[[nodiscard]] Result<FileBytes> read_file_bytes(std::string_view path);

// What tells the file at an absolute path from any other version of it:
// device, inode, size, modification and change times. Reads no content.
[[nodiscard]] Result<std::string> file_identity(std::string_view path);


// The summary a message keeps of each of its attachments and the window
// shows: attachmentId, name, kind, mediaType, size, redactions (and width,
// height for images).
[[nodiscard]] json::Value attachment_summary(std::string_view attachment_id, const ReadAttachment& attachment);

// The text a provider request carries for a text or PDF attachment: the
// content between two lines that name the file.
[[nodiscard]] std::string marked_context(const ReadAttachment& attachment);

}  // namespace talix::ruvek::attachments
