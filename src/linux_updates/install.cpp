#include "linux_updates/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "crypto/sha256.h"
#include "host_process/host_process.h"
#include "linux_updates/download.h"
#include "linux_updates/manifest_check.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::linux_updates {
namespace {

std::string trim_space(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

struct Captured {
    process::ExitStatus status;
    std::string out;
};

Result<Captured> run_tool(const char* program, std::initializer_list<std::string_view> args) {
    auto command = host_process::host_command(program);
    command.args(args);
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = 64 * 1024;
    limits.stderr_cap = 0;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto captured = TRY(process::run_captured(command, limits));
    return Captured{captured.status, std::move(captured.stdout_bytes)};
}

std::optional<std::string> installed_package_version() {
    auto queried = run_tool("/usr/bin/dpkg-query", {"-W", "--showformat=${Version}", PACKAGE_NAME});
    if (!queried || !queried->status.success()) return std::nullopt;
    return trim_space(queried->out);
}

bool is_regular(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Hashes the cached file again with the download's rules and sentences.
Result<void> recheck(const Cached& entry) {
    struct stat info {};
    if (::lstat(entry.path.c_str(), &info) != 0) return fail("The downloaded package is missing. Download it again.");
    if (!S_ISREG(info.st_mode)) return fail("The downloaded package is invalid.");
    int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("Unable to read the downloaded package.");
    crypto::Sha256 digest;
    std::uint64_t count = 0;
    std::string piece(PIECE_BYTES, '\0');
    for (;;) {
        ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return fail("The download was interrupted. Try again.");
        }
        if (got == 0) break;
        const auto n = static_cast<std::uint64_t>(got);
        if (n > std::numeric_limits<std::uint64_t>::max() - count) {
            ::close(fd);
            return fail("Invalid download size.");
        }
        if (count + n > entry.download.size) {
            ::close(fd);
            return fail("The downloaded package is larger than expected.");
        }
        digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        count += n;
    }
    ::close(fd);
    if (count != entry.download.size) return fail("The download is incomplete. Try again.");
    auto sum = digest.finish();
    if (crypto::hex_lower(crypto::ByteView(sum.data(), sum.size())) != entry.download.sha256)
        return fail("The downloaded package failed SHA-256 verification. Try again.");
    return {};
}

Result<Installed> install_steps(const Cached& entry, const PrivilegedRunner& runner) {
    const Download& d = entry.download;
    TRY(recheck(entry));
    if (auto installed = installed_package_version(); installed && is_newer_version(*installed, d.version))
        return fail("A newer system package is already installed. Check the release again.");
    if (!is_regular("/usr/bin/pkexec") || !is_regular("/usr/bin/apt-get") || !is_regular("/usr/bin/python3"))
        return fail(
            "System installation requires PolicyKit, Python 3 and apt. Open the downloaded .deb with your package "
            "manager.");
    auto identity = run_tool("/usr/bin/dpkg-deb", {"--field", entry.path.string(), "Package", "Version", "Architecture"});
    if (!identity) return fail("Unable to inspect the Debian package.");
    if (!identity->status.success() || !package_identity_matches(identity->out, d.version))
        return fail("The package identity does not match this update.");
    auto ran = runner({"/usr/bin/python3", "-I", "-c", std::string(installer_program()), entry.path.string(),
                       std::to_string(d.size), d.sha256, d.version});
    if (!ran) return fail("Unable to start system installation. Open the .deb with your package manager.");
    if (!ran->success())
        return fail("Installation was cancelled or failed. You can retry, or open the .deb with your package manager.");
    auto confirmed = run_tool("/usr/bin/dpkg-query", {"-W", "--showformat=${Version}", PACKAGE_NAME});
    if (!confirmed) return fail("Unable to verify the installed version.");
    if (!confirmed->status.success() || trim_space(confirmed->out) != d.version)
        return fail("The installed version could not be confirmed. Check again before restarting.");
    TRY(record_installed_version(d.version));
    Installed done{d.version, true, "Update installed. Restart TALIX when your current work is saved."};
    update(Kind::deb, "installed", d.size, d.size, d, done.message);
    return done;
}

}  // namespace

PrivilegedRunner pkexec_runner() {
    return [](const std::vector<std::string>& args) -> Result<process::ExitStatus> {
        auto command = host_process::host_command("/usr/bin/pkexec");
        command.args(args);
        command.set_stdin(process::Stdio::null());
        command.set_stdout(process::Stdio::null());
        command.set_stderr(process::Stdio::null());
        auto child = TRY(command.spawn());
        // PolicyKit's prompt waits for the user: no time limit.
        return child.wait();
    };
}

bool package_identity_matches(std::string_view output, std::string_view version) {
    bool package = false, version_line = false, architecture = false;
    const std::string wanted_version = "Version: " + std::string(version);
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        package = package || line == "Package: talix-os";
        version_line = version_line || line == wanted_version;
        architecture = architecture || line == "Architecture: amd64";
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return package && version_line && architecture;
}

Result<Installed> install(std::string_view download_id, const PrivilegedRunner& runner) {
    auto operation = TRY(take_operation());
    auto entry = TRY(cached(download_id));
    if (entry.download.kind == Kind::appimage)
        return fail("AppImage is portable. Open its folder and launch it directly.");
    const Download& d = entry.download;
    update(Kind::deb, "installing", d.size, d.size, d,
           std::string("Approve the system authentication prompt to install the update."));
    auto result = install_steps(entry, runner);
    if (!result) update(Kind::deb, "error", d.size, d.size, d, result.error());
    return result;
}

}  // namespace talix::linux_updates
