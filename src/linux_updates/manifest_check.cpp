#include "linux_updates/manifest_check.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <curl/curl.h>

#include "base/c_handle.h"
#include "crypto/uuid.h"
#include "host_process/host_process.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "ondova/outbound/production.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::linux_updates {
namespace {

using CheckEasy = CHandle<CURL, curl_easy_cleanup>;
using CheckUrl = CHandle<CURLU, curl_url_cleanup>;
using CheckHeaders = CHandle<curl_slist, curl_slist_free_all>;

constexpr std::size_t MAX_CHECK_BODY_BYTES = 1024 * 1024;
constexpr std::string_view HTTP_LABEL = "HTTP";
// The whole check, every candidate and both attempts of each together: an
// offline computer hears that the channel is out of reach in this time
// rather than after each attempt's own limit in turn.
constexpr std::chrono::seconds CHECK_BUDGET{30};
constexpr std::string_view CHECK_OUT_OF_TIME = "the check ran out of time";

using CheckDeadline = std::chrono::steady_clock::time_point;

std::int64_t seconds_left(CheckDeadline deadline) {
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
}

std::string bare_host(std::string_view host) {
    return std::string(host.starts_with("www.") ? host.substr(4) : host);
}

std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

std::string reason_phrase(long status) {
    switch (status) {
        case 301: return "301 Moved Permanently";
        case 302: return "302 Found";
        case 400: return "400 Bad Request";
        case 401: return "401 Unauthorized";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 429: return "429 Too Many Requests";
        case 500: return "500 Internal Server Error";
        case 502: return "502 Bad Gateway";
        case 503: return "503 Service Unavailable";
        case 504: return "504 Gateway Timeout";
        default: return std::to_string(status);
    }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

struct BodySink {
    std::string body;
    bool over = false;
};

std::size_t on_check_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<BodySink*>(self);
    const std::size_t n = size * count;
    if (sink->body.size() + n > MAX_CHECK_BODY_BYTES) {
        sink->over = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// One HTTP attempt: redirects are followed by hand so that every hop is held
// to the release channel, and the token goes only to the first URL's host.
Result<std::string> http_attempt(const std::string& url, const std::optional<SecretString>& token,
                                 const UpdateChannel& channel, std::optional<net::ExtraTrust>& trust,
                                 CheckDeadline check_deadline) {
    net::ensure_curl_initialized();
    CheckEasy easy(curl_easy_init());
    if (!easy) return fail("Unable to create update client: libcurl could not start");
    CURL* e = easy.get();
    if (trust) trust->attach(e);
    const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(20), check_deadline);
    std::string first_host;
    std::string current = url;
    for (int hop = 0; hop <= MAX_REDIRECT_HOPS; ++hop) {
        auto checked = validate_update_url(current, channel);
        if (!checked) return fail(checked.error());
        CheckUrl parsed(curl_url());
        curl_url_set(parsed.get(), CURLUPART_URL, checked->c_str(), 0);
        const std::string host = url_part(parsed.get(), CURLUPART_HOST);
        if (hop == 0) first_host = host;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("Unable to reach update manifest: the request timed out");
        BodySink sink;
        CheckHeaders headers(curl_slist_append(nullptr, "accept: application/json"));
        std::string authorization;
        if (host == first_host) {
            if (auto value = update_authorization_header(*checked, token, channel)) {
                authorization = "Authorization: " + *value;
                headers.reset(curl_slist_append(headers.release(), authorization.c_str()));
            }
        }
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(e, CURLOPT_URL, checked->c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_check_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
        CURLcode code = curl_easy_perform(e);
        // The header list holds the token: wipe the copy before it is freed.
        std::fill(authorization.begin(), authorization.end(), '\0');
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK) {
            if (sink.over) return fail("Unable to read update manifest: the reply is larger than 1 MiB");
            std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
            if (status >= 200 && status <= 299) return fail("Unable to read update manifest: " + detail);
            return fail("Unable to reach update manifest: " + detail);
        }
        if (status >= 300 && status <= 399) {
            char* location = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
            if (location == nullptr) return fail("Update manifest returned " + reason_phrase(status));
            current = location;
            continue;
        }
        if (status >= 200 && status <= 299) return std::move(sink.body);
        if (status == 401 && sink.body.find(AUTH_MARKER) != std::string::npos) return fail(std::string(SIGN_IN_SENTENCE));
        return fail("Update manifest returned " + reason_phrase(status));
    }
    return fail("Unable to reach update manifest: too many redirects");
}

std::filesystem::path temporary_manifest_path() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    return folder / ("talix-update-manifest-" + crypto::Uuid::random_v4().hyphenated() + ".json");
}

Result<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("the file could not be opened");
    std::string body(MAX_CHECK_BODY_BYTES + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<std::size_t>(in.gcount()));
    if (body.size() > MAX_CHECK_BODY_BYTES) return fail("the file is larger than 1 MiB");
    return body;
}

// One pass over the candidates with one token.
Result<json::Value> fetch_pass(const std::vector<std::string>& candidates, const std::optional<SecretString>& token,
                               const UpdateChannel& channel, std::optional<net::ExtraTrust>& trust,
                               CheckDeadline deadline) {
    std::vector<std::string> pass_errors;
    for (const auto& candidate : candidates) {
        std::vector<std::string> errors;
        std::optional<std::string> body;
        if (seconds_left(deadline) < 1) {
            pass_errors.push_back(candidate + ": " + std::string(CHECK_OUT_OF_TIME));
            continue;
        }
        auto http = http_attempt(candidate, token, channel, trust, deadline);
        if (http) {
            body = std::move(*http);
        } else if (seconds_left(deadline) < 1) {
            if (http.error() == SIGN_IN_SENTENCE) return fail(http.error());
            errors.push_back(std::string(HTTP_LABEL) + ": " + http.error());
            errors.push_back("curl: " + std::string(CHECK_OUT_OF_TIME));
        } else {
            if (http.error() == SIGN_IN_SENTENCE) return fail(http.error());
            errors.push_back(std::string(HTTP_LABEL) + ": " + http.error());
            const auto path = temporary_manifest_path();
            const auto curl_seconds = static_cast<std::uint64_t>(std::min<std::int64_t>(30, seconds_left(deadline)));
            auto fetched = download_with_curl(candidate, path, curl_seconds, token, channel);
            std::optional<std::string> read_failure;
            if (fetched) {
                auto text = read_small_file(path);
                if (text) {
                    body = std::move(*text);
                } else {
                    read_failure = "Unable to read curl manifest download: " + text.error();
                }
            }
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            if (!fetched) {
                if (fetched.error() == SIGN_IN_SENTENCE) return fail(fetched.error());
                errors.push_back("curl: " + fetched.error());
            } else if (read_failure) {
                errors = {*read_failure};
            }
        }
        if (body) {
            auto parsed = json::parse_strict(*body);
            if (!parsed) return fail("Update manifest from " + candidate + " was not valid JSON: " + parsed.error());
            return std::move(parsed).value();
        }
        std::string joined;
        for (std::size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
        pass_errors.push_back(candidate + ": " + joined);
    }
    std::string joined;
    for (std::size_t i = 0; i < pass_errors.size(); ++i) joined += (i ? " | " : "") + pass_errors[i];
    return fail("Unable to reach update manifest. " + joined);
}

}  // namespace

UpdateChannel update_channel(const ReleaseChannel& release) {
    CheckUrl parsed(curl_url());
    std::string host;
    if (curl_url_set(parsed.get(), CURLUPART_URL, release.origin.c_str(), 0) == CURLUE_OK)
        host = url_part(parsed.get(), CURLUPART_HOST);
    return UpdateChannel{host, release.ca_file};
}

UpdateTokens account_update_tokens() {
    return UpdateTokens{[] { return ondova::outbound::bound_account_access_token(); },
                        [](const SecretString& refused) {
                            return ondova::outbound::refresh_bound_account_access_token(refused);
                        }};
}

Result<std::string> validate_update_url(std::string_view url, const UpdateChannel& channel) {
    CheckUrl parsed(curl_url());
    const std::string text(url);
    if (auto code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return fail("Invalid update URL: " + std::string(curl_url_strerror(code)));
    if (url_part(parsed.get(), CURLUPART_SCHEME) != "https") return fail("Updates must be served over HTTPS.");
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    const std::string bare = bare_host(channel.release_host);
    if (host != channel.release_host && host != bare) return fail("Updates must be served from " + bare + ".");
    if (!url_part(parsed.get(), CURLUPART_PATH).starts_with(RELEASE_CHANNEL_PATH))
        return fail("Update path is outside the TALIX OS release channel.");
    return url_part(parsed.get(), CURLUPART_URL);
}

std::optional<std::string> update_authorization_header(std::string_view url, const std::optional<SecretString>& token,
                                                       const UpdateChannel& channel) {
    if (!token) return std::nullopt;
    const std::string value = trimmed(token->reveal());
    if (value.empty()) return std::nullopt;
    for (unsigned char c : value)
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return std::nullopt;
    if (!validate_update_url(url, channel)) return std::nullopt;
    return "Bearer " + value;
}

bool output_signals_update_auth_required(std::string_view text) {
    if (text.find(AUTH_MARKER) != std::string_view::npos) return true;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle : {"(401)", "error: 401", "401 unauthorized", "401 (unauthorized)", "status code 401"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto parts = [](std::string_view text) {
        std::array<std::uint64_t, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            if (text.data() == nullptr) break;
            auto dot = text.find('.');
            std::string_view part = text.substr(0, dot);
            if (part.starts_with('+')) part.remove_prefix(1);
            std::uint64_t value = 0;
            auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (error == std::errc() && end == part.data() + part.size() && !part.empty()) out[i] = value;
            if (dot == std::string_view::npos) break;
            text.remove_prefix(dot + 1);
        }
        return out;
    };
    auto a = parts(candidate);
    auto b = parts(current);
    for (std::size_t i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return false;
}

Result<void> download_with_curl(std::string_view url, const std::filesystem::path& output, std::uint64_t max_seconds,
                                const std::optional<SecretString>& token, const UpdateChannel& channel) {
    auto checked = TRY(validate_update_url(url, channel));
    auto authorization = update_authorization_header(checked, token, channel);
    const char* path = std::getenv("PATH");
    auto command = host_process::host_command_with_path(
        "curl", path ? std::optional<std::string_view>(path) : std::nullopt);
    // Silent but for errors: curl's progress meter on standard error would
    // otherwise become the sentence the user reads.
    command.args({"-sS", "-fL", "--connect-timeout", std::to_string(std::min<std::uint64_t>(20, max_seconds)),
                  "--max-time"});
    command.arg(std::to_string(max_seconds)).arg("-o").arg(output.string());
    // Redirects stay on https; a private channel's CA is trusted as for the
    // HTTP attempt.
    // curl cannot hold each redirect hop to the channel before it sends the
    // token there, so a redirect fails its attempt; the HTTP attempt is the
    // one that follows checked hops.
    command.args({"--max-redirs", "0"});
    if (!channel.ca_file.empty()) command.arg("--cacert").arg(channel.ca_file.string());
    if (authorization) command.args({"--config", "-"});
    command.arg(checked);
    process::CaptureLimits limits;
    limits.stdout_cap = 64 * 1024;
    limits.stderr_cap = 64 * 1024;
    // The token travels only on standard input, as one configuration line.
    limits.stdin_bytes = authorization ? "header = \"Authorization: " + *authorization + "\"\n" : std::string();
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds + 10);
    auto captured = process::run_captured(command, limits);
    if (limits.stdin_bytes) std::fill(limits.stdin_bytes->begin(), limits.stdin_bytes->end(), '\0');
    if (!captured) return fail("Unable to start curl download: " + captured.error());
    if (authorization && !captured->stdin_complete) return fail("Unable to authorize the curl download.");
    std::error_code error;
    if (captured->status.success() && std::filesystem::is_regular_file(output, error) &&
        std::filesystem::file_size(output, error) > 0 && !error)
        return {};
    if (output_signals_update_auth_required(captured->stderr_bytes) ||
        output_signals_update_auth_required(captured->stdout_bytes))
        return fail(std::string(SIGN_IN_SENTENCE));
    const std::string secret = token ? trimmed(token->reveal()) : std::string();
    std::string message = trimmed(captured->stderr_bytes);
    replace_all(message, secret, REDACTED);
    if (message.empty()) {
        message = trimmed(captured->stdout_bytes);
        replace_all(message, secret, REDACTED);
    }
    if (message.empty()) return fail("curl completed without producing a download file.");
    return fail(message);
}

Result<json::Value> fetch_update_manifest(std::string_view url, const UpdateChannel& channel,
                                          const UpdateTokens& tokens) {
    auto normalised = TRY(validate_update_url(url, channel));
    std::vector<std::string> candidates{normalised};
    CheckUrl parsed(curl_url());
    curl_url_set(parsed.get(), CURLUPART_URL, normalised.c_str(), 0);
    if (url_part(parsed.get(), CURLUPART_HOST) == channel.release_host &&
        channel.release_host != bare_host(channel.release_host)) {
        const std::string bare = bare_host(channel.release_host);
        if (curl_url_set(parsed.get(), CURLUPART_HOST, bare.c_str(), 0) != CURLUE_OK)
            return fail("Unable to build update fallback URL.");
        candidates.push_back(url_part(parsed.get(), CURLUPART_URL));
    }

    std::optional<net::ExtraTrust> trust;
    if (!channel.ca_file.empty()) {
        auto loaded = net::ExtraTrust::load(channel.ca_file);
        if (!loaded) return fail("Unable to create update client: " + loaded.error());
        trust.emplace(std::move(*loaded));
    }

    std::vector<std::string> used;
    auto token = tokens.current ? tokens.current() : std::nullopt;
    if (token) used.push_back(trimmed(token->reveal()));
    const CheckDeadline deadline = std::chrono::steady_clock::now() + CHECK_BUDGET;
    auto result = fetch_pass(candidates, token, channel, trust, deadline);
    if (!result && token && result.error() == SIGN_IN_SENTENCE && tokens.refresh) {
        auto fresh = tokens.refresh(*token);
        if (fresh && fresh->reveal() != token->reveal()) {
            used.push_back(trimmed(fresh->reveal()));
            result = fetch_pass(candidates, fresh, channel, trust, deadline);
        }
    }
    if (!result) {
        std::string message = result.error();
        for (const auto& secret : used) replace_all(message, secret, REDACTED);
        for (auto& secret : used) std::fill(secret.begin(), secret.end(), '\0');
        return fail(message);
    }
    for (auto& secret : used) std::fill(secret.begin(), secret.end(), '\0');
    return result;
}

}  // namespace talix::linux_updates
