// Puts a catalog model onto the computer and takes it off again: the HTTPS
// download, streamed to a ".partial" file under a size cap while its SHA-256
// is computed, the move into place, the notices and the active mark; and the
// removal. A per-model lock on the model folder keeps two downloads (or a
// download and a self-test process) from writing one partial file. Runs to
// completion on the calling thread (the dispatcher's local-model lane);
// the progress sink is called on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_model {

// Bytes of one read, one hashing step and one progress record.
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;
// An extra CA to trust for the model hub (PEM file), beside the system roots.
inline constexpr const char* MODEL_HUB_CA_FILE_VARIABLE = "TALIX_MODEL_HUB_CA_FILE";
inline constexpr std::string_view LFM_LICENSE_NAME = "LFM Open License v1.0";

enum class DownloadPhase { downloading, verifying, complete, failed };
std::string_view phase_text(DownloadPhase phase);

struct LocalModelDownloadProgress {
    std::string model_id;
    DownloadPhase phase = DownloadPhase::downloading;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// {"modelId","phase","downloadedBytes","totalBytes"}, compact.
std::string progress_json(const LocalModelDownloadProgress& progress);

struct DownloadLimits {
    std::chrono::seconds connect_timeout{30};
    // A transfer that moves no byte for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
};

using ProgressSink = std::function<void(const LocalModelDownloadProgress&)>;

// The model folder with missing parents, then `id` as the whole of
// "active-model".
[[nodiscard]] Result<void> activate(const std::filesystem::path& root, std::string_view id);

// "MODEL.txt", and "LICENSE.txt" when the program carries the licence text.
[[nodiscard]] Result<void> write_notices(const std::filesystem::path& folder, const LocalModelSpec& spec);

// Same length and equal ignoring ASCII case.
bool digest_matches(std::string_view a, std::string_view b);

[[nodiscard]] Result<LocalModelStatus> download(const std::filesystem::path& root, std::string_view id,
                                                const ProgressSink& sink, const DownloadLimits& limits = {});

// Asks the running download of model `id` (in this process) to stop: the
// transfer ends at its next piece of data (or within a second while the host
// is silent), the partial file is removed and the download fails with
// DOWNLOAD_CANCELLED. False when no download of that model is running. Any
// thread.
bool request_download_cancel(std::string_view id);

inline constexpr std::string_view DOWNLOAD_CANCELLED = "The local model download was cancelled.";

// Whether the file system of `folder` has `needed` bytes free for an
// ordinary user; checked before a download fetches its first byte. A folder
// whose file system cannot be asked passes.
[[nodiscard]] Result<void> check_free_space(const std::filesystem::path& folder, std::uint64_t needed);

// Named remove_model: `delete` is a keyword.
[[nodiscard]] Result<LocalModelStatus> remove_model(const std::filesystem::path& root, std::string_view id);

// Holds the model's download lock ("<fileName>.lock" in the model folder)
// for its lifetime. The self-test takes it too.
class ModelLock {
public:
    // Fails with "The local model is already being downloaded." when another
    // holder (in this or another process) has it.
    [[nodiscard]] static Result<ModelLock> acquire(const std::filesystem::path& folder, const LocalModelSpec& spec);
    ModelLock(ModelLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ModelLock& operator=(ModelLock&&) = delete;
    ModelLock(const ModelLock&) = delete;
    ~ModelLock();

private:
    explicit ModelLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace talix::ruvek::local_model
