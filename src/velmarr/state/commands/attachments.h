// Turn attachments: the check every attachment list passes before a turn or
// work order is accepted or started, records for picked paths, pasted data
// staged in chunks into `attachments/pasted` beside the state file, and the
// inline preview of an image whose bytes match its type. No lock and no
// account; uploads with different ids are independent, the chunks of one
// upload come one at a time. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/state/records.h"

namespace talix::velmarr::commands {

inline constexpr std::size_t ATTACHMENT_LIMIT = 20;
inline constexpr std::size_t ATTACHMENT_CHUNK_LIMIT = 4 * 1024 * 1024;
inline constexpr std::uint64_t PASTED_ATTACHMENT_LIMIT = 512ull * 1024 * 1024;
inline constexpr std::uint64_t PREVIEW_LIMIT = 16 * 1024 * 1024;
inline constexpr std::size_t MEDIA_TYPE_LIMIT = 160;
inline constexpr std::size_t SAFE_NAME_LIMIT = 180;

// The image media type of the path's extension (png, jpg, jpeg, gif, webp,
// avif, any case); the file is not read.
[[nodiscard]] std::optional<std::string> attachment_image_media_type(const std::filesystem::path& path);

// The name pasted data is stored under: the last "/" component, letters and
// digits (Unicode), space, "-", "." and "_" kept and everything else "_",
// at most 180 characters, "attachment" when nothing but dots and spaces.
[[nodiscard]] std::string safe_attachment_name(std::string_view name);

// Checks and completes each attachment (canonical path, kind, name, id,
// media type, size), in order; the first failure fails the whole list.
[[nodiscard]] Result<std::vector<VelmarrAttachment>> normalize_attachments(std::vector<VelmarrAttachment> attachments);

// One unchecked record per picked path, for normalize_attachments.
[[nodiscard]] std::vector<VelmarrAttachment> attachments_from_paths(const std::vector<std::string>& paths);

// The attachments of a started batch, turn after turn.
[[nodiscard]] std::vector<VelmarrAttachment> queued_batch_attachments(const std::vector<QueuedTurn>& batch);

struct AttachmentChunk {
    std::string upload_id;
    std::string name;
    std::optional<std::string> media_type{};
    std::uint64_t offset = 0;
    std::string bytes;
    bool done = false;
};

// Writes one chunk of a pasted upload under `state_dir`/attachments/pasted
// and flushes it; gives the finished attachment on the last chunk, none
// before.
[[nodiscard]] Result<std::optional<VelmarrAttachment>> stage_attachment_chunk(const std::filesystem::path& state_dir,
                                                                             const AttachmentChunk& chunk);

// "data:<type>;base64,<bytes>" for an image file of at most 16 MiB whose
// first bytes match its extension's type; none for anything else.
[[nodiscard]] Result<std::optional<std::string>> attachment_preview(std::string_view path);

}  // namespace talix::velmarr::commands
