// The places a coding-agent tool is run in: a private folder per operation
// (removed with its contents when its owner goes, links removed, never
// followed), an isolated Codex home that shares only the user's sign-in file,
// and the short list of variables a tool inherits. Any thread; nothing shared.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::process {
class Command;
}

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view PRIVATE_DIRECTORY_PREFIX = "talix-inference-";
inline constexpr std::string_view ISOLATED_HOME_PREFIX = "isolated-codex-home-";

// The variables passed through to a tool when the program itself has them.
inline constexpr std::array<std::string_view, 30> RUNTIME_ENVIRONMENT_VARIABLES{
    "HOME",           "USER",          "LOGNAME",           "PATH",
    "SHELL",          "LANG",          "LC_ALL",            "LC_CTYPE",
    "TERM",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME",
    "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "DISPLAY",
    "WAYLAND_DISPLAY", "CODEX_HOME",   "CLAUDE_CONFIG_DIR", "HTTPS_PROXY",
    "HTTP_PROXY",     "ALL_PROXY",     "NO_PROXY",          "https_proxy",
    "http_proxy",     "all_proxy",     "no_proxy",          "SSL_CERT_FILE",
    "SSL_CERT_DIR",   "NODE_EXTRA_CA_CERTS",
};

// A folder "talix-inference-<uuid>" (mode 0700) in the temporary folder
// (TMPDIR, else /tmp), owned by one operation. Destroying the owner removes
// the folder and everything in it; symbolic links inside are removed as
// links. A removal that fails is ignored.
class PrivateDirectory {
public:
    // "Unable to create private inference directory" when it cannot be made.
    [[nodiscard]] static Result<PrivateDirectory> create();

    PrivateDirectory(PrivateDirectory&& other) noexcept;
    PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

private:
    explicit PrivateDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// The system temporary folder as the private folders use it.
[[nodiscard]] std::filesystem::path temporary_folder();

// CODEX_HOME when set (unchanged, even empty), else the user's home joined
// with ".codex"; "Codex home is unavailable" when neither is known.
[[nodiscard]] Result<std::filesystem::path> codex_source_home();

// Makes "isolated-codex-home-<uuid>" (0700) in `parent` holding an empty
// "runtime" folder and "auth.json" as a link to the canonical source home's
// auth.json, which must be a regular file. Each failure prints its line and
// returns its sentence; what was made stays for the parent's owner to remove.
[[nodiscard]] Result<std::filesystem::path> isolated_codex_home(const std::filesystem::path& parent,
                                                                const std::filesystem::path& source_home);

// Clears the command's environment and adds the listed variables the program
// has, as a host program should see them. Call before setting anything else.
void runtime_environment(process::Command& command);

// Removes `path` and everything under it without following any link; errors
// are ignored. True when nothing is left.
bool remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace talix::ruvek::runtime_provider
