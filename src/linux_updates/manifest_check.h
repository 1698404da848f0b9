// The interface's update check: one guarded fetch of the release manifest
// with the signed-in account's bearer token, every address (redirect hops
// included) held to the release channel, a curl fallback that takes the token
// only on its standard input, one token refresh after a sign-in demand, and
// every token used redacted from errors. Blocking; any thread but the main
// one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "linux_updates/manifest.h"

namespace talix::linux_updates {

inline constexpr std::string_view SIGN_IN_SENTENCE = "Sign in to your Corvantis account to download this update.";
inline constexpr std::string_view AUTH_MARKER = "talix_os_auth_required";
inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::string_view RELEASE_CHANNEL_PATH = "/talix-os-downloads/";
// The version of this build, compared with the published one.
inline constexpr std::string_view CURRENT_VERSION = "0.2.50";
// Redirect hops an HTTP attempt follows, each checked against the channel.
inline constexpr int MAX_REDIRECT_HOPS = 10;

// Where the update check may go: the release host (with its "www." label)
// and the bare host, over https; the channel's extra CA for both clients.
struct UpdateChannel {
    std::string release_host;
    std::filesystem::path ca_file;
};
[[nodiscard]] UpdateChannel update_channel(const ReleaseChannel& release);

// The account's token and its one refresh after a refusal.
struct UpdateTokens {
    std::function<std::optional<SecretString>()> current;
    std::function<std::optional<SecretString>(const SecretString& refused)> refresh;
};
[[nodiscard]] UpdateTokens account_update_tokens();

// The normalised text of a URL of the release channel, or why it is not one.
[[nodiscard]] Result<std::string> validate_update_url(std::string_view url, const UpdateChannel& channel);

// "Bearer <token>" for a well-formed token and a URL of the channel.
[[nodiscard]] std::optional<std::string> update_authorization_header(std::string_view url,
                                                                     const std::optional<SecretString>& token,
                                                                     const UpdateChannel& channel);

[[nodiscard]] bool output_signals_update_auth_required(std::string_view text);

// The first three dot-separated numbers compared in order; a part that is no
// plain number counts as 0 and further parts are ignored.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

// Downloads with the system's curl; the token travels on standard input.
[[nodiscard]] Result<void> download_with_curl(std::string_view url, const std::filesystem::path& output,
                                              std::uint64_t max_seconds, const std::optional<SecretString>& token,
                                              const UpdateChannel& channel);

[[nodiscard]] Result<json::Value> fetch_update_manifest(std::string_view url, const UpdateChannel& channel,
                                                        const UpdateTokens& tokens);

}  // namespace talix::linux_updates
