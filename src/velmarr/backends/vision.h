// One image shared with a native turn (a screen or camera capture, or an
// attached picture) as a JPEG data URL: checked, written once into a private
// folder of the temporary folder for the coding-agent tool to read, named to
// the model by a short instruction block, and removed when the turn ends.
// Any thread; each staged image belongs to one turn.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "dispatcher/record_codec.h"

namespace talix::velmarr::vision {

// The largest data URL taken, in bytes.
inline constexpr std::size_t MAX_DATA_URL_BYTES = 4000000;

enum class VisionSource { Screen, Camera, Attachment };
const dispatcher::EnumTable& enum_table(const VisionSource*);

// {"source": "screen" | "camera" | "attachment", "dataUrl": text}.
struct VisionInput {
    VisionSource source = VisionSource::Screen;
    std::string data_url;
};
const dispatcher::RecordTable& record_table(const VisionInput*);
void from_json(const json::Value& value, VisionInput& out);

// The staged image: velmarr-vision-<uuid>/snapshot.jpg (folder 0700, file
// 0600). Dropping it removes the file, then the folder.
class VisionFile {
public:
    VisionFile(std::filesystem::path folder, std::filesystem::path file) noexcept;
    VisionFile(VisionFile&& other) noexcept;
    VisionFile& operator=(VisionFile&& other) noexcept;
    VisionFile(const VisionFile&) = delete;
    VisionFile& operator=(const VisionFile&) = delete;
    ~VisionFile();

    const std::filesystem::path& folder() const noexcept { return m_folder; }
    const std::filesystem::path& file() const noexcept { return m_file; }

    // The block appended to the user's last message: an empty line,
    // "[Image explicitly shared for this turn]" and the sentence naming the
    // file and the image's source.
    [[nodiscard]] std::string context(VisionSource source) const;

private:
    void remove() noexcept;

    std::filesystem::path m_folder;
    std::filesystem::path m_file;
};

// The image's JPEG bytes once every check has passed. Errors, in the order
// checked: those of prepare before the folder is made.
[[nodiscard]] Result<crypto::Bytes> checked_jpeg(std::string_view runtime_id, const VisionInput& input);

// Checks the image for a Codex or Claude Code turn and stages it under
// `base`. Errors, in the order checked: "Screen and camera images currently
// require a connected Codex or Claude Code route.", "The shared image
// exceeds the image size limit.", "Only a captured JPEG image is
// accepted.", "The shared image encoding is invalid.", "The shared image is
// not a valid JPEG envelope.", "Velmarr could not prepare private image
// storage.", "Velmarr could not stage the shared image.".
[[nodiscard]] Result<VisionFile> prepare(const std::filesystem::path& base, std::string_view runtime_id,
                                         const VisionInput& input);

}  // namespace talix::velmarr::vision
