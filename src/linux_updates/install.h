// The system install of a verified Debian package: the cached file hashed
// again, a downgrade refused, the package identity checked, then the fixed
// embedded installer run as the administrator (through pkexec in
// production), and the installed version confirmed before a restart is
// allowed. Runs on a blocking worker and holds OPERATION for its whole run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "linux_updates/manifest.h"
#include "linux_updates/manifest_check.h"
#include "linux_updates/state.h"
#include "process/child.h"

namespace talix::linux_updates {

inline constexpr std::string_view INSTALLED_PROGRAM = "/usr/bin/talix-os";
inline constexpr std::string_view PACKAGE_NAME = "talix-os";

// The installer program text, run with "/usr/bin/python3 -I -c".
[[nodiscard]] std::string_view installer_program();

// Runs the privileged step: `args` are what follows "/usr/bin/pkexec"
// ("/usr/bin/python3", "-I", "-c", the installer, its four arguments), with
// the standard streams connected to nothing; the exit status, or an error
// when it cannot start.
using PrivilegedRunner = std::function<Result<process::ExitStatus>(const std::vector<std::string>& args)>;
[[nodiscard]] PrivilegedRunner pkexec_runner();

// Whether `dpkg_deb_output` (lines of "Field: value") holds the three
// identity lines of the talix-os package for amd64 at `version`.
[[nodiscard]] bool package_identity_matches(std::string_view dpkg_deb_output, std::string_view version);

[[nodiscard]] Result<Installed> install(std::string_view download_id, const PrivilegedRunner& runner);

// Installs the release a manifest announces. The manifest at `url` is fetched
// with the account's token; a version that is not newer than this build
// answers "current at <version>". On Linux the installer is the Debian
// package: it is downloaded into the private update cache (the channel's
// Linux manifest must name the same version; size and SHA-256 verified) and
// installed through `runner`, exactly as the Download and Install steps do.
// Nothing from the manifest is run otherwise. The answer's keys are sorted.
[[nodiscard]] Result<json::Ordered> install_update_from_manifest(std::string_view url,
                                                                const std::filesystem::path& application_cache,
                                                                const ReleaseChannel& channel,
                                                                const UpdateTokens& tokens,
                                                                const PrivilegedRunner& runner);

}  // namespace talix::linux_updates
