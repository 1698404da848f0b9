#include "linux_updates/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include <curl/curl.h>

#include "base/c_handle.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"

namespace talix::linux_updates {
namespace {

using Easy = CHandle<CURL, curl_easy_cleanup>;

// One client for one download: no redirect is followed (a redirect is the
// final answer), 20 s to connect, and a read that brings nothing for 600 s
// ends the transfer. No headers beyond libcurl's own and no authorization.
struct Client {
    Easy easy;
    std::optional<net::ExtraTrust> trust;
};

Result<Client> make_client(const ReleaseChannel& channel) {
    net::ensure_curl_initialized();
    Client client{Easy(curl_easy_init()), std::nullopt};
    if (!client.easy) return fail("Unable to start the update download.");
    if (!channel.ca_file.empty()) {
        auto trust = net::ExtraTrust::load(channel.ca_file);
        if (!trust) return fail("Unable to start the update download.");
        client.trust.emplace(std::move(*trust));
    }
    CURL* e = client.easy.get();
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 600L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(PIECE_BYTES));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    return client;
}

struct ManifestSink {
    std::string body;
    bool over = false;
};

std::size_t on_manifest(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<ManifestSink*>(self);
    const std::size_t n = size * count;
    const std::size_t room = MAX_MANIFEST_BYTES + 1 - sink->body.size();
    sink->body.append(data, std::min(n, room));
    if (n > room) {
        sink->over = true;
        return 0;
    }
    return n;
}

struct PackageSink {
    int fd = -1;
    Kind kind = Kind::deb;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    crypto::Sha256 digest;
    std::optional<std::string> refusal;
    // Set when the answer's headers are complete.
    CURL* easy = nullptr;
    bool started = false;
    long status = 0;
};

long status_of(CURL* e) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The end of the headers: the transfer has started, so the interface sees
// 0 of size before the first piece arrives.
std::size_t on_package_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<PackageSink*>(self);
    const std::size_t n = size * count;
    if (std::string_view(data, n) == "\r\n" || std::string_view(data, n) == "\n") {
        sink->started = true;
        sink->status = status_of(sink->easy);
        if (sink->status < 400 || sink->status > 599) update(sink->kind, "downloading", 0, sink->size);
    }
    return n;
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t wrote = ::write(fd, data, n);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return true;
}

std::size_t on_package(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<PackageSink*>(self);
    const std::size_t n = size * count;
    if (sink->status >= 400 && sink->status <= 599) {
        sink->refusal = "The package download could not be started.";
        return 0;
    }
    if (n > std::numeric_limits<std::uint64_t>::max() - sink->count) {
        sink->refusal = "Invalid download size.";
        return 0;
    }
    if (sink->count + n > sink->size) {
        sink->refusal = "The downloaded package is larger than expected.";
        return 0;
    }
    if (!write_all(sink->fd, data, n)) {
        sink->refusal = "Unable to save the download. Check available disk space.";
        return 0;
    }
    sink->digest.update(std::string_view(data, n));
    sink->count += n;
    update(sink->kind, "downloading", sink->count, sink->size);
    return n;
}

// Creates the cache folder and checks that it is a real folder of ours.
Result<void> prepare_cache(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("Unable to create the update cache.");
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail("Unable to inspect the update cache.");
    if (!S_ISDIR(info.st_mode)) return fail("The update cache is invalid.");
    if (::chmod(folder.c_str(), 0700) != 0) return fail("Unable to protect the update cache.");
    return {};
}

struct PartFile {
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlink(path.c_str());
    }
};

Result<Download> download_steps(const std::filesystem::path& application_cache, Kind kind,
                                std::string_view expected_version, const ReleaseChannel& channel) {
    auto client = TRY(make_client(channel));
    CURL* e = client.easy.get();
    // libcurl keeps a pointer to the trust: attach it where it stays.
    if (client.trust) client.trust->attach(e);

    ManifestSink manifest;
    const std::string manifest_url = manifest_address(channel);
    curl_easy_setopt(e, CURLOPT_URL, manifest_url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_manifest);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &manifest);
    CURLcode code = curl_easy_perform(e);
    if (manifest.over) return fail("The release details are too large.");
    if (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
        code == CURLE_OPERATION_TIMEDOUT) {
        if (code == CURLE_OPERATION_TIMEDOUT && manifest.body.empty())
            return fail("The official Linux release could not be loaded.");
        return fail("Unable to read the release details.");
    }
    if (code != CURLE_OK) return fail("The official Linux release could not be loaded.");
    if (long status = status_of(e); status >= 400 && status <= 599)
        return fail("The official Linux release could not be loaded.");

    auto choice = TRY(check_linux_manifest(manifest.body, kind, expected_version, linux_prefix(channel)));

    const auto folder = update_cache_folder(application_cache);
    TRY(prepare_cache(folder));

    const std::string download_id = crypto::Uuid::random_v4().hyphenated();
    const std::string verified_name = download_id + "-" + choice.file_name;
    const std::string part_name = verified_name.substr(0, verified_name.rfind('.')) + ".part";
    PartFile part{folder / part_name};
    part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (part.fd < 0) {
        part.keep = true;  // not ours: an existing file is left alone
        return fail("Unable to create the download file.");
    }

    PackageSink sink;
    sink.fd = part.fd;
    sink.kind = kind;
    sink.size = choice.size;
    sink.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, choice.url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_package);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_package_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
    code = curl_easy_perform(e);
    if (sink.refusal) return fail(*sink.refusal);
    const long status = status_of(e);
    if (!sink.started || status == 0 || (status >= 400 && status <= 599))
        return fail("The package download could not be started.");
    if (code != CURLE_OK) return fail("The download was interrupted. Try again.");
    if (sink.count != sink.size) return fail("The download is incomplete. Try again.");
    auto digest = sink.digest.finish();
    if (crypto::hex_lower(crypto::ByteView(digest.data(), digest.size())) != choice.sha256)
        return fail("The downloaded package failed SHA-256 verification. Try again.");
    update(kind, "verifying", choice.size, choice.size);

    const auto verified = folder / verified_name;
    if (::fsync(part.fd) != 0) return fail("Unable to finish saving the package.");
    ::close(part.fd);
    part.fd = -1;
    if (::rename(part.path.c_str(), verified.c_str()) != 0) return fail("Unable to finish saving the package.");
    part.keep = true;

    if (kind == Kind::appimage && ::chmod(verified.c_str(), 0700) != 0)
        return fail("Unable to mark the portable application executable.");

    Download record{download_id, kind, choice.version, choice.file_name, choice.size, choice.sha256};
    TRY(record_download(Cached{record, verified}));
    update(kind, "ready", choice.size, choice.size, record, std::string("Download verified with SHA-256."));
    return record;
}

}  // namespace

std::filesystem::path update_cache_folder(const std::filesystem::path& application_cache) {
    return application_cache / "verified-updates";
}

std::optional<std::filesystem::path> application_cache_folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::filesystem::path(cache) / "talix-os";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".cache" / "talix-os";
    return std::nullopt;
}

Result<Download> download(const std::filesystem::path& application_cache, Kind kind,
                          std::string_view expected_version, const ReleaseChannel& channel) {
    auto operation = TRY(take_operation());
    update(kind, "downloading", 0, 0);
    auto result = download_steps(application_cache, kind, expected_version, channel);
    if (!result) update(kind, "error", 0, 0, std::nullopt, result.error());
    return result;
}

}  // namespace talix::linux_updates
