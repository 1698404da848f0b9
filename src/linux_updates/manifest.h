// The release manifest of the Linux channel ("latest.json") and the strict
// check the package download applies to it: the version, the platform, and
// the one package entry of the requested kind, whose address must be one of
// the two exact forms under the channel's prefix. Pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "linux_updates/state.h"

namespace talix::linux_updates {

// The web host of the release channel; TALIX_RELEASE_URL (an origin: https,
// or http on loopback only) and TALIX_RELEASE_CA_FILE (extra trust) replace
// it for a private or test deployment.
inline constexpr std::string_view DEFAULT_RELEASE_ORIGIN = "https://www.corvantis.com";
inline constexpr std::string_view RELEASE_URL_VARIABLE = "TALIX_RELEASE_URL";
inline constexpr std::string_view RELEASE_CA_VARIABLE = "TALIX_RELEASE_CA_FILE";
inline constexpr std::string_view LINUX_CHANNEL_PATH = "/talix-os-downloads/linux/";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 262144;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 536870912;

struct ReleaseChannel {
    std::string origin;  // "https://host[:port]", no path
    std::filesystem::path ca_file;
};

// The channel from the environment; the default when nothing is set. A
// setting that is not an accepted origin leaves the default in place.
[[nodiscard]] ReleaseChannel release_channel_from_environment();

// origin + LINUX_CHANNEL_PATH.
[[nodiscard]] std::string linux_prefix(const ReleaseChannel& channel);
[[nodiscard]] std::string manifest_address(const ReleaseChannel& channel);

// Three decimal numbers joined by dots, optionally "-" or "+" and one or
// more of [A-Za-z0-9_.-]; the whole text.
[[nodiscard]] bool is_release_version(std::string_view version);

// "TALIX-OS-" + version + "-amd64.deb" or "-x86_64.AppImage".
[[nodiscard]] std::string published_file_name(Kind kind, std::string_view version);

struct PackageChoice {
    std::string version;
    std::string url;
    std::string file_name;
    std::string sha256;  // lower case
    std::uint64_t size = 0;
};

// Checks a manifest body read from the channel (at most one byte past
// MAX_MANIFEST_BYTES) against the version the user was shown, with the
// download's sentences.
[[nodiscard]] Result<PackageChoice> check_linux_manifest(std::string_view body, Kind kind,
                                                         std::string_view expected_version, std::string_view prefix);

}  // namespace talix::linux_updates
