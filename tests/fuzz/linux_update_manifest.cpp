// Fuzz target: both readers of the release manifest and the version rules.
// The package download's strict check must never accept a package address
// outside the channel's two forms or a size outside 1..512 MiB, and the
// update check's version comparison (and the dpkg-deb identity lines) must be a strict order on the first three
// numbers (never newer than itself, never both ways).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "linux_updates/install.h"
#include "linux_updates/manifest.h"
#include "linux_updates/manifest_check.h"

using namespace talix::linux_updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view prefix = "https://www.corvantis.com/talix-os-downloads/linux/";
    for (Kind kind : {Kind::deb, Kind::appimage}) {
        auto checked = check_linux_manifest(text, kind, "1.2.3", prefix);
        if (checked) {
            talix::fuzz::check(checked->url.starts_with(prefix), "package address outside the channel");
            talix::fuzz::check(checked->size >= 1 && checked->size <= MAX_PACKAGE_BYTES, "size out of range");
            talix::fuzz::check(checked->sha256.size() == 64, "digest length");
            talix::fuzz::check(checked->version == "1.2.3", "version differs from the expected one");
        }
    }
    const auto split = text.find('\n');
    const std::string_view a = text.substr(0, split);
    const std::string_view b = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    talix::fuzz::check(!is_newer_version(a, a), "a version newer than itself");
    talix::fuzz::check(!(is_newer_version(a, b) && is_newer_version(b, a)), "newer both ways");
    (void)is_release_version(a);
    const UpdateChannel channel{"www.corvantis.com", {}};
    if (auto url = validate_update_url(a, channel)) {
        talix::fuzz::check(url->starts_with("https://"), "a channel address without https");
    }
    (void)output_signals_update_auth_required(text);
    if (package_identity_matches(text, "1.2.3")) {
        talix::fuzz::check(text.find("Package: talix-os") != std::string_view::npos, "identity without its package line");
    }
    return 0;
}
