#include "ruvek/runtime_provider/private_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/uuid.h"
#include "host_process/host_process.h"
#include "process/command.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

bool make_directory(const fs::path& path, mode_t mode) {
    // mkdir gives the mode before the umask; chmod then sets it exactly.
    if (::mkdir(path.c_str(), mode) != 0) return false;
    return ::chmod(path.c_str(), mode) == 0;
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

Result<fs::path> refuse_home(std::string_view step, std::string_view sentence) {
    print_refusal(refusal_line_with_kind(step, ""));
    return fail(std::string(sentence));
}

}  // namespace

fs::path temporary_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
    return fs::path("/tmp");
}

Result<PrivateDirectory> PrivateDirectory::create() {
    fs::path path = temporary_folder() / (std::string(PRIVATE_DIRECTORY_PREFIX) + crypto::Uuid::random_v4().hyphenated());
    if (!make_directory(path, 0700)) return fail("Unable to create private inference directory");
    return PrivateDirectory(std::move(path));
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
        if (!m_path.empty()) remove_tree(m_path);
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

PrivateDirectory::~PrivateDirectory() {
    if (!m_path.empty()) remove_tree(m_path);
}

bool remove_tree(const fs::path& path) noexcept {
    std::error_code ec;
    // A tool may have taken the search bit off a folder it made; give the
    // owner's bits back before descending (chmod on a link is never done:
    // symlink_status does not follow it).
    try {
        const auto status = fs::symlink_status(path, ec);
        if (!ec && fs::is_directory(status)) {
            ::chmod(path.c_str(), 0700);
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                const auto entry_status = it->symlink_status(ec);
                if (ec) break;
                if (fs::is_directory(entry_status)) remove_tree(it->path());
            }
        }
        ec.clear();
        fs::remove_all(path, ec);
        return !ec && !fs::exists(fs::symlink_status(path, ec));
    } catch (...) {
        return false;
    }
}

Result<fs::path> codex_source_home() {
    if (const char* codex_home = std::getenv("CODEX_HOME")) return fs::path(codex_home);
    auto home = home_directory();
    if (!home) return fail("Codex home is unavailable");
    return fs::path(*home) / ".codex";
}

Result<fs::path> isolated_codex_home(const fs::path& parent, const fs::path& source_home) {
    const fs::path home = parent / (std::string(ISOLATED_HOME_PREFIX) + crypto::Uuid::random_v4().hyphenated());
    if (!make_directory(home, 0700)) return refuse_home("auth-home preparation", "Unable to prepare isolated Codex home");
    if (::mkdir((home / "runtime").c_str(), 0777) != 0)
        return refuse_home("auth-home preparation", "Unable to prepare isolated Codex runtime directory");
    std::error_code ec;
    const fs::path canonical = fs::canonical(source_home, ec);
    if (ec) return refuse_home("auth-home preparation", KEYRING_SIGN_IN);
    const fs::path target = canonical / "auth.json";
    if (!fs::is_regular_file(fs::status(target, ec)) || ec) return refuse_home("auth-home preparation", KEYRING_SIGN_IN);
    if (::symlink(target.c_str(), (home / "auth.json").c_str()) != 0)
        return refuse_home("auth symlink preparation", "Unable to link Codex sign-in for isolated inference");
    return home;
}

void runtime_environment(process::Command& command) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (std::string_view name : RUNTIME_ENVIRONMENT_VARIABLES) {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) continue;
        auto host_value = host_process::host_environment_value(name, value);
        if (!host_value) continue;
        kept.emplace_back(std::string(name), std::move(*host_value));
    }
    command.env_clear();
    for (auto& [name, value] : kept) command.env(std::move(name), std::move(value));
}

}  // namespace talix::ruvek::runtime_provider
