#include "ruvek/local_model/download.h"

#include "ruvek/local_model/account_choice.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"

namespace talix::ruvek::local_model {
namespace {

constexpr int FILE_MODE = 0644;

// The downloads running in this process, each with its stop request.
struct RunningDownloads {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> stops;
};

RunningDownloads& running_downloads() {
    static auto* running = new RunningDownloads();
    return *running;
}

// Registers one download for its lifetime.
class RunningDownload {
public:
    explicit RunningDownload(std::string id) : m_id(std::move(id)), m_stop(std::make_shared<std::atomic<bool>>(false)) {
        auto& running = running_downloads();
        std::lock_guard lock(running.mutex);
        running.stops[m_id] = m_stop;
    }
    ~RunningDownload() {
        auto& running = running_downloads();
        std::lock_guard lock(running.mutex);
        if (auto found = running.stops.find(m_id); found != running.stops.end() && found->second == m_stop)
            running.stops.erase(found);
    }
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;
    const std::atomic<bool>& stop() const { return *m_stop; }

private:
    std::string m_id;
    std::shared_ptr<std::atomic<bool>> m_stop;
};

std::string byte_size(std::uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    if (gib >= 1.0) return fmt::format("{:.1f} GiB", gib);
    return fmt::format("{:.0f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

Result<void> check_free_space(const std::filesystem::path& folder, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (free >= needed) return {};
    return fail(fmt::format(
        "Not enough free disk space for the local model: it needs {}, and {} is free in {}. Free up space and try "
        "again.",
        byte_size(needed), byte_size(free), folder.string()));
}

namespace {

// The fixed sentence of a failed request, and what the user can do.
std::string request_failure(CURLcode rc, long status, bool received_any) {
    const std::string head =
        received_any ? "The local model download was interrupted." : "The local model download failed.";
    switch (rc) {
        case CURLE_OK:
            return fmt::format("{} The model host answered with HTTP status {}. Try again later.", head, status);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return head + " The model host could not be reached: check your network connection, or the model hub "
                          "address if you set one, then try again.";
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return head + " The connection to the model host stalled or dropped: check your network connection, "
                          "then try again.";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return head + " The model host's secure connection could not be verified.";
        default:
            return head;
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces `path` with `text` through a temporary file and one rename.
bool replace_file(const std::filesystem::path& path, std::string_view text) {
    auto temp = path;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void sync_dir(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Result<void> make_model_dir(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(model_dir(root), ec);
    if (ec || !std::filesystem::is_directory(model_dir(root))) return fail("Unable to create the local model directory.");
    return {};
}

// The digest of an installed file, or none when it cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<char> buffer(DOWNLOAD_CHUNK_BYTES);
    crypto::Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const auto digest = hash.finish();
    return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

template <auto Free>
struct Deleter {
    void operator()(auto* p) const { Free(p); }
};

// One streaming transfer into the partial file. The body is gathered into
// full chunks of DOWNLOAD_CHUNK_BYTES; each is size-checked, written, hashed
// and reported, and the last short one at the end.
class Transfer {
public:
    Transfer(const LocalModelSpec& spec, int fd, const ProgressSink& sink, const std::atomic<bool>& stop)
        : m_spec(spec), m_fd(fd), m_sink(sink), m_stop(stop) {
        m_buffer.reserve(DOWNLOAD_CHUNK_BYTES);
    }

    // Also called about once a second while nothing arrives.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (!t->m_stop.load()) return 0;
        t->m_error = std::string(DOWNLOAD_CANCELLED);
        return 1;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (t->m_stop.load()) {
            t->m_error = std::string(DOWNLOAD_CANCELLED);
            return CURL_WRITEFUNC_ERROR;
        }
        // Only a success's body is the model; an error page is not stored.
        long status = 0;
        curl_easy_getinfo(t->m_easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300) {
            t->m_error = "The local model download failed.";
            return CURL_WRITEFUNC_ERROR;
        }
        // The cap is enforced on arrival, not only per chunk, so an oversized
        // body is cut off at once.
        if (length > t->m_spec.size_bytes - std::min(t->m_spec.size_bytes, t->m_received)) {
            t->m_error = "The local model download exceeded its verified size.";
            return CURL_WRITEFUNC_ERROR;
        }
        t->m_received += length;
        std::size_t offset = 0;
        while (offset < length) {
            const auto take = std::min(length - offset, DOWNLOAD_CHUNK_BYTES - t->m_buffer.size());
            t->m_buffer.insert(t->m_buffer.end(), data + offset, data + offset + take);
            offset += take;
            if (t->m_buffer.size() == DOWNLOAD_CHUNK_BYTES && !t->flush()) return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    bool flush() {
        if (m_buffer.empty()) return true;
        if (!write_all(m_fd, m_buffer.data(), m_buffer.size())) {
            m_error = errno == ENOSPC ? "Unable to store the local model download. The disk is full: free up space "
                                        "and try again."
                                      : "Unable to store the local model download.";
            return false;
        }
        m_hash.update(std::string_view(m_buffer.data(), m_buffer.size()));
        m_stored += m_buffer.size();
        m_buffer.clear();
        m_sink({m_spec.id, DownloadPhase::downloading, m_stored, m_spec.size_bytes});
        return true;
    }

    Result<void> run(const DownloadLimits& limits) {
        std::optional<net::ExtraTrust> trust;
        if (const char* ca = std::getenv(MODEL_HUB_CA_FILE_VARIABLE); ca && *ca) {
            auto loaded = net::ExtraTrust::load(ca);
            if (!loaded) return fail("Unable to start the local model download.");
            trust.emplace(std::move(*loaded));
        }
        // A kept handle of the hub: the next download (another model, or
        // this one again) finds its TLS sessions and connections to the
        // hub and the hosts it redirects to.
        auto lease = net::KeptConnections::shared().lease(m_spec.url, trust ? &*trust : nullptr, {});
        if (!lease) return fail("Unable to start the local model download.");
        m_easy = lease->get();
        curl_easy_setopt(m_easy, CURLOPT_URL, m_spec.url.c_str());
        // HTTPS only, for the first request and every redirect the hub sends.
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(m_easy);
        lease->keep();
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        if (!m_error.empty()) {
            if (m_error == "The local model download failed." && status != 0)
                return fail(request_failure(CURLE_OK, status, false));
            return fail(m_error);
        }
        if (rc == CURLE_OK && (status < 200 || status >= 300)) return fail(request_failure(CURLE_OK, status, false));
        if (rc != CURLE_OK) {
            // Refused before any body arrived: the request failed; after: the
            // body was cut off.
            return fail(request_failure(rc, status, m_received != 0));
        }
        if (!flush()) return fail(m_error);
        return {};
    }

    std::uint64_t received() const { return m_stored; }
    std::string digest() {
        const auto d = m_hash.finish();
        return crypto::hex_lower(crypto::ByteView(d.data(), d.size()));
    }

private:
    const LocalModelSpec& m_spec;
    int m_fd;
    const ProgressSink& m_sink;
    const std::atomic<bool>& m_stop;
    CURL* m_easy = nullptr;
    std::vector<char> m_buffer;
    crypto::Sha256 m_hash;
    std::uint64_t m_received = 0;
    std::uint64_t m_stored = 0;
    std::string m_error;
};

std::string model_notice(const LocalModelSpec& spec) {
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("TALIX OS built-in local model");
    line("model id: " + spec.id);
    line("label: " + spec.label);
    line("file: " + spec.file_name);
    line("sha256: " + spec.sha256);
    line("source: " + spec.url);
    line("model card: " + spec.model_card_url);
    line("");
    line("licence: " + spec.license_name);
    // The program does not carry a licence text yet, so every licence is
    // named by its address.
    line("licence text: " + spec.license_url);
    line("");
    line("The weights are downloaded from the publisher and are not redistributed by");
    line("Corvantis LLC. They remain under the licence named above.");
    return out;
}

}  // namespace

std::string_view phase_text(DownloadPhase phase) {
    switch (phase) {
        case DownloadPhase::downloading: return "downloading";
        case DownloadPhase::verifying: return "verifying";
        case DownloadPhase::complete: return "complete";
        case DownloadPhase::failed: return "failed";
    }
    return "failed";
}

std::string progress_json(const LocalModelDownloadProgress& progress) {
    json::Ordered out;
    out["modelId"] = progress.model_id;
    out["phase"] = phase_text(progress.phase);
    out["downloadedBytes"] = progress.downloaded_bytes;
    out["totalBytes"] = progress.total_bytes;
    return out.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

Result<void> activate(const std::filesystem::path& root, std::string_view id) {
    TRY(make_model_dir(root));
    const auto dir = TRY(choice_dir_for_writing(root));
    return write_active_model_id(root, dir, id);
}

Result<void> write_notices(const std::filesystem::path& folder, const LocalModelSpec& spec) {
    if (!replace_file(folder / "MODEL.txt", model_notice(spec))) return fail("Unable to record the local model notice.");
    return {};
}

bool digest_matches(std::string_view a, std::string_view b) {
    return a.size() == b.size() && unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

ModelLock::~ModelLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the flock
}

Result<ModelLock> ModelLock::acquire(const std::filesystem::path& folder, const LocalModelSpec& spec) {
    const auto path = folder / (spec.file_name + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("Unable to prepare the local model download.");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail("The local model is already being downloaded.");
    }
    return ModelLock(fd);
}

Result<LocalModelStatus> download(const std::filesystem::path& root, std::string_view id, const ProgressSink& sink,
                                  const DownloadLimits& limits) {
    const auto spec = TRY(local_model::spec(root, unicode::trim_whitespace(id)));
    TRY(validate(spec));
    TRY(make_model_dir(root));
    const auto folder = model_dir(root);
    const auto lock = TRY(ModelLock::acquire(folder, spec));
    const auto target = folder / spec.file_name;
    auto partial = target;
    partial += ".partial";

    if (installed(root, spec)) {
        if (auto digest = file_digest(target); digest && digest_matches(*digest, spec.sha256)) {
            TRY(activate(root, spec.id));
            sink({spec.id, DownloadPhase::complete, spec.size_bytes, spec.size_bytes});
            return local_model::status(root);
        }
    }

    const RunningDownload running(spec.id);
    auto attempt = [&]() -> Result<void> {
        // A partial file of an earlier attempt is replaced, so its bytes count as free.
        struct stat earlier {};
        const std::uint64_t reusable =
            ::stat(partial.c_str(), &earlier) == 0 ? static_cast<std::uint64_t>(earlier.st_size) : 0;
        TRY(check_free_space(folder, spec.size_bytes - std::min(spec.size_bytes, reusable)));
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
        if (fd < 0) return fail("Unable to prepare the local model download.");
        Transfer transfer(spec, fd, sink, running.stop());
        auto fetched = transfer.run(limits);
        const bool synced = fetched && ::fsync(fd) == 0;
        ::close(fd);
        if (!fetched) return fetched;
        if (!synced) return fail("Unable to finish the local model download.");
        sink({spec.id, DownloadPhase::verifying, transfer.received(), spec.size_bytes});
        if (transfer.received() != spec.size_bytes || !digest_matches(transfer.digest(), spec.sha256))
            return fail(
                "The local model failed SHA-256 verification and was not activated. The downloaded file was "
                "removed: download it again, and if this repeats, the file offered by the model host has changed.");
        // One rename replaces an earlier file: a crash leaves either the old
        // model or the new one in place, never neither.
        if (::rename(partial.c_str(), target.c_str()) != 0) return fail("Unable to activate the verified local model.");
        sync_dir(folder);
        TRY(write_notices(folder, spec));
        TRY(activate(root, spec.id));
        return {};
    };
    if (auto done = attempt(); !done) {
        ::unlink(partial.c_str());
        sink({spec.id, DownloadPhase::failed, 0, spec.size_bytes});
        return fail(done.error());
    }
    sink({spec.id, DownloadPhase::complete, spec.size_bytes, spec.size_bytes});
    return local_model::status(root);
}

bool request_download_cancel(std::string_view id) {
    auto& running = running_downloads();
    std::lock_guard lock(running.mutex);
    auto found = running.stops.find(unicode::trim_whitespace(id));
    if (found == running.stops.end()) return false;
    found->second->store(true);
    return true;
}

Result<LocalModelStatus> remove_model(const std::filesystem::path& root, std::string_view id) {
    const auto spec = TRY(local_model::spec(root, unicode::trim_whitespace(id)));
    const auto folder = model_dir(root);
    const auto target = folder / spec.file_name;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail("Unable to delete the local model.");
    if (active_model_id(root) == spec.id) {
        if (const auto dir = choice_dir(root)) remove_active_model_id(*dir);
        for (const char* name : {"LICENSE.txt", "MODEL.txt"}) ::unlink((folder / name).c_str());
    }
    return local_model::status(root);
}

}  // namespace talix::ruvek::local_model
