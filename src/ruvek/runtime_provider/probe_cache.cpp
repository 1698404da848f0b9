#include "ruvek/runtime_provider/probe_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "process/lossy_utf8.h"
#include "ruvek/runtime_provider/outgoing_probe.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HEAD_BYTES = 4096;
constexpr std::size_t TARGET_SPAN = 1024 * 1024;

std::vector<ProbeKey>& probes() {
    static std::vector<ProbeKey> list;
    return list;
}

bool read_exact(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

std::optional<Digest> target_digest(const fs::path& target, std::uint64_t size) {
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    crypto::Sha256 hash;
    std::vector<char> buffer(TARGET_SPAN);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, TARGET_SPAN));
    if (!read_exact(fd.get(), buffer.data(), first)) return std::nullopt;
    hash.update(std::string_view(buffer.data(), first));
    if (size > TARGET_SPAN) {
        if (::lseek(fd.get(), -static_cast<off_t>(TARGET_SPAN), SEEK_END) < 0) return std::nullopt;
        if (!read_exact(fd.get(), buffer.data(), TARGET_SPAN)) return std::nullopt;
        hash.update(std::string_view(buffer.data(), TARGET_SPAN));
    }
    return hash.finish();
}

}  // namespace

std::optional<ProbeKey> probe_key(std::string_view runtime_id, std::string_view version, const fs::path& executable,
                                  const fs::path& probe_root, std::string_view model) {
    for (const auto& part : executable)
        if (part == "shims") return std::nullopt;
    std::error_code ec;
    const auto status = fs::status(executable, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(executable, ec);
    if (ec) return std::nullopt;
    const fs::path canonical = fs::canonical(executable, ec);
    if (ec) return std::nullopt;
    (void)status;

    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char head[HEAD_BYTES];
    ssize_t got;
    do got = ::read(fd.get(), head, sizeof head);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    const std::string_view head_bytes(head, static_cast<std::size_t>(got));

    ProbeKey key;
    key.runtime = std::string(runtime_id);
    key.version = std::string(version);
    key.executable = executable;
    key.executable_size = size;
    key.executable_modified = modified(executable);
    key.head_digest = crypto::sha256(head_bytes);
    key.model = std::string(model);

    if (head_bytes.starts_with("#!")) {
        if (size > HEAD_BYTES) return std::nullopt;
        const std::string text = process::lossy_utf8(head_bytes);
        std::string_view first = std::string_view(text).substr(0, text.find('\n'));
        if (first.ends_with('\r')) first.remove_suffix(1);
        if (first.find("node") != std::string_view::npos || first.find("bun") != std::string_view::npos)
            return std::nullopt;
        auto rest = wrapper_exec_target(text);
        if (!rest) return std::nullopt;
        std::string_view word(*rest);
        while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
        word = word.substr(0, word.find_first_of(" \t\r\n\f\v"));
        if (word.empty() || word.find('$') != std::string_view::npos || word.find('`') != std::string_view::npos ||
            !fs::path(word).is_absolute())
            return std::nullopt;
        key.target = fs::canonical(fs::path(word), ec);
        if (ec) return std::nullopt;
    } else {
        key.target = canonical;
    }

    if (!fs::is_regular_file(fs::status(key.target, ec)) || ec) return std::nullopt;
    key.target_size = fs::file_size(key.target, ec);
    if (ec) return std::nullopt;
    auto digest = target_digest(key.target, key.target_size);
    if (!digest) return std::nullopt;
    key.target_digest = *digest;
    key.target_modified = modified(key.target);

    UniqueFd catalog(::open((probe_root / "runtime-model.json").c_str(), O_RDONLY | O_CLOEXEC));
    if (catalog) {
        crypto::Sha256 hash;
        char buffer[8192];
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(catalog.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (ok) key.catalog_digest = hash.finish();
    }
    return key;
}

PoisonableMutex& isolation_probes_lock() {
    static PoisonableMutex mutex;
    return mutex;
}

bool probe_cached(const ProbeKey& key) {
    auto guard = isolation_probes_lock().lock("probe cache lock");
    if (!guard) return false;
    for (const ProbeKey& entry : probes())
        if (entry == key) return true;
    return false;
}

Result<void> record_probe(ProbeKey key) {
    auto guard = TRY(isolation_probes_lock().lock("probe cache lock"));
    probes().push_back(std::move(key));
    return {};
}

}  // namespace talix::ruvek::runtime_provider
