#include "linux_updates/manifest.h"

#include <cstdlib>

#include "net/curl_setup.h"

namespace talix::linux_updates {
namespace {

constexpr const char* INVALID_DETAILS = "The published Linux package details are invalid.";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_suffix_char(char c) {
    return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
}

// An origin "scheme://host[:port]" with nothing after it; http only for a
// loopback host.
bool is_accepted_origin(std::string_view origin) {
    std::string_view rest;
    bool plain = false;
    if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else if (origin.starts_with("http://")) {
        rest = origin.substr(7);
        plain = true;
    } else {
        return false;
    }
    if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos) return false;
    if (!plain) return true;
    std::string_view host = rest;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return net::is_loopback_host(host);
}

bool is_hex64(const json::Value& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (char c : text)
        if (!is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

ReleaseChannel release_channel_from_environment() {
    ReleaseChannel channel{std::string(DEFAULT_RELEASE_ORIGIN), {}};
    if (const char* url = std::getenv(std::string(RELEASE_URL_VARIABLE).c_str()); url && *url) {
        std::string origin(url);
        if (origin.ends_with('/')) origin.pop_back();
        if (is_accepted_origin(origin)) channel.origin = origin;
    }
    if (const char* ca = std::getenv(std::string(RELEASE_CA_VARIABLE).c_str()); ca && *ca) channel.ca_file = ca;
    return channel;
}

std::string linux_prefix(const ReleaseChannel& channel) { return channel.origin + std::string(LINUX_CHANNEL_PATH); }

std::string manifest_address(const ReleaseChannel& channel) { return linux_prefix(channel) + "latest.json"; }

bool is_release_version(std::string_view version) {
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= version.size() || version[at] != '.') return false;
            ++at;
        }
        std::size_t start = at;
        while (at < version.size() && is_ascii_digit(version[at])) ++at;
        if (at == start) return false;
    }
    if (at == version.size()) return true;
    if (version[at] != '-' && version[at] != '+') return false;
    ++at;
    if (at == version.size()) return false;
    for (; at < version.size(); ++at)
        if (!is_suffix_char(version[at])) return false;
    return true;
}

std::string published_file_name(Kind kind, std::string_view version) {
    return "TALIX-OS-" + std::string(version) + (kind == Kind::deb ? "-amd64.deb" : "-x86_64.AppImage");
}

Result<PackageChoice> check_linux_manifest(std::string_view body, Kind kind, std::string_view expected_version,
                                           std::string_view prefix) {
    if (body.size() > MAX_MANIFEST_BYTES) return fail("The release details are too large.");
    auto parsed = json::parse_strict(body);
    if (!parsed) return fail("The release details are invalid.");
    const json::Value& manifest = *parsed;
    if (!manifest.is_object()) return fail(INVALID_DETAILS);
    auto version = manifest.find("version");
    auto platform = manifest.find("platform");
    if (version == manifest.end() || !version->is_string()) return fail(INVALID_DETAILS);
    const auto& version_text = version->get_ref<const std::string&>();
    if (platform == manifest.end() || !platform->is_string() || *platform != "linux-x86_64" ||
        version_text.size() > 64 || !is_release_version(version_text))
        return fail(INVALID_DETAILS);
    if (version_text != expected_version) return fail("The published release changed. Check again before downloading.");

    json::Value entry;
    if (auto packages = manifest.find("packages"); packages != manifest.end() && packages->is_object()) {
        if (auto found = packages->find(std::string(kind_text(kind))); found != packages->end()) entry = *found;
    } else if (packages != manifest.end() && !packages->is_null()) {
        return fail(INVALID_DETAILS);
    }
    if (!entry.is_object()) return fail(INVALID_DETAILS);

    PackageChoice choice;
    choice.version = version_text;
    choice.file_name = published_file_name(kind, version_text);
    if (auto url = entry.find("versionedUrl"); url != entry.end() && url->is_string()) {
        choice.url = *url;
    } else if (auto plain = entry.find("url"); plain != entry.end() && plain->is_string()) {
        choice.url = *plain;
    } else {
        return fail(INVALID_DETAILS);
    }
    const std::string versioned = std::string(prefix) + choice.file_name;
    const std::string unversioned =
        std::string(prefix) + "TALIX-OS-" + (kind == Kind::deb ? "amd64.deb" : "x86_64.AppImage");
    if (choice.url != versioned && choice.url != unversioned) return fail(INVALID_DETAILS);
    auto sha = entry.find("sha256");
    if (sha == entry.end() || !is_hex64(*sha)) return fail(INVALID_DETAILS);
    choice.sha256 = lower(sha->get<std::string>());
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_integer()) return fail(INVALID_DETAILS);
    if (size->is_number_unsigned()) {
        choice.size = size->get<std::uint64_t>();
    } else {
        auto signed_size = size->get<std::int64_t>();
        if (signed_size < 0) return fail(INVALID_DETAILS);
        choice.size = static_cast<std::uint64_t>(signed_size);
    }
    if (choice.size < 1 || choice.size > MAX_PACKAGE_BYTES) return fail(INVALID_DETAILS);
    return choice;
}

}  // namespace talix::linux_updates
