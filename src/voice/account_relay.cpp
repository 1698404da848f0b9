#include "voice/account_relay.h"

#include <curl/curl.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <optional>

#include "accounts/service/corvantis_client.h"
#include "base/c_handle.h"
#include "base/unicode.h"
#include "crypto/uuid.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "ondova/outbound/production.h"
#include "voice/command_state.h"

namespace talix::voice::account_relay {

namespace {

constexpr std::chrono::seconds RELAY_TIMEOUT{60};
constexpr std::string_view RELAY_USER_AGENT = "TALIX-OS/0.1 desktop-voice";
constexpr std::string_view ACCOUNT_CATEGORY = "Included with your account";
constexpr std::string_view ACCOUNT_MODEL = "account-managed";

constexpr std::string_view CLIENT_UNAVAILABLE = "Account voice connection is unavailable.";
constexpr std::string_view SIGN_IN = "Sign in to your Corvantis account to use Velmarr voice.";
constexpr std::string_view NO_CONNECTION = "Account voice could not connect. Check your connection and try again.";
constexpr std::string_view SIGN_IN_AGAIN = "Sign in again to restore account voice.";

using RelayEasy = CHandle<CURL, curl_easy_cleanup>;
using RelayHeaders = CHandle<curl_slist, curl_slist_free_all>;
using RelayMime = CHandle<curl_mime, curl_mime_free>;
using validation::ensure_same_authority;

// The relay's origin and extra trust, checked once per call.
struct RelayClient {
    std::string base;
    std::optional<net::ExtraTrust> trust;
};

Result<RelayClient> build_client() {
    const auto settings = accounts::service::service_settings_from_environment();
    auto origin = accounts::service::validate_base_url(settings.base_url);
    if (!origin) return fail(std::string(CLIENT_UNAVAILABLE));
    RelayClient client;
    client.base = *origin + std::string(RELAY_PATH);
    if (!settings.ca_file.empty()) {
        auto trust = net::ExtraTrust::load(settings.ca_file);
        if (!trust) return fail(std::string(CLIENT_UNAVAILABLE));
        client.trust.emplace(std::move(*trust));
    }
    return client;
}

// What one request puts on an easy handle besides the common options; run
// again for the retry so a multipart form is rebuilt from the same bytes.
using Prepare = std::function<void(CURL*, curl_slist*&, RelayMime&)>;

struct RelayRequest {
    std::string endpoint;  // "/roster", "/tts" or "/stt"
    std::size_t limit = 0;
    Prepare prepare;
};

// One request with `token`; none when no answer came at all.
std::optional<RelayReply> send_once(const RelayClient& client, const RelayRequest& request, const SecretString& token) {
    net::ensure_curl_initialized();
    RelayEasy easy(curl_easy_init());
    if (!easy) return std::nullopt;
    CURL* h = easy.get();
    const std::string url = client.base + request.endpoint;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(RELAY_USER_AGENT).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (client.trust) client.trust->attach(h);
    net::BoundedBody body(net::ReadLimits{.max_body_bytes = request.limit, .total_time = RELAY_TIMEOUT});
    body.attach(h);
    curl_slist* headers = nullptr;
    RelayMime mime(nullptr);
    request.prepare(h, headers, mime);
    std::string authorization = "Authorization: Bearer " + std::string(token.reveal());
    headers = curl_slist_append(headers, authorization.c_str());
    explicit_bzero(authorization.data(), authorization.size());
    RelayHeaders list(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(h);
    // The header list held the token: wipe it before it is freed.
    for (curl_slist* item = headers; item; item = item->next)
        if (std::string_view(item->data).starts_with("Authorization")) explicit_bzero(item->data, ::strlen(item->data));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    RelayReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.status == 0) return std::nullopt;
    reply.transfer_ok = code == CURLE_OK;
    reply.too_large = code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED;
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
    reply.body = body.take_body();
    return reply;
}

std::string status_sentence(long status) {
    if (status == 400 || status == 413)
        return "This speech request exceeds the account service limits or uses an unavailable voice.";
    if (status == 401) return std::string(SIGN_IN_AGAIN);
    if (status == 403) return "This voice or speech feature is not included in your current account allowance.";
    if (status == 429)
        return "Your account voice allowance or request limit has been reached. Check your account usage before "
               "retrying.";
    return "The account voice service is temporarily unavailable. Your text conversation is still available.";
}

// The exchange every relay call makes: token, request, one refresh and
// resend after a 401, and the status table; fenced before and after each
// request. Gives the reply of a 2xx status.
Result<RelayReply> exchange(const std::filesystem::path& root, const validation::ActiveAccountAuthority& authority,
                            const RelayRequest& request) {
    const RelayClient client = TRY(build_client());
    auto token = ondova::outbound::bound_account_access_token();
    if (!token) return fail(std::string(SIGN_IN));
    TRY(ensure_same_authority(root, authority));
    auto reply = send_once(client, request, *token);
    if (!reply) return fail(std::string(NO_CONNECTION));
    TRY(ensure_same_authority(root, authority));
    if (reply->status == 401) {
        auto renewed = ondova::outbound::refresh_bound_account_access_token(*token);
        if (!renewed) return fail(std::string(SIGN_IN_AGAIN));
        reply.reset();
        TRY(ensure_same_authority(root, authority));
        reply = send_once(client, request, *renewed);
        if (!reply) return fail(std::string(NO_CONNECTION));
        TRY(ensure_same_authority(root, authority));
    }
    if (reply->status < 200 || reply->status > 299) return fail(status_sentence(reply->status));
    return std::move(*reply);
}

// The reply's type when it is visible ASCII (tabs allowed), else empty.
std::string visible_content_type(const std::string& type) {
    for (unsigned char c : type)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    return type;
}

Result<json::Value> roster_for(const std::filesystem::path& root, const validation::ActiveAccountAuthority& authority) {
    RelayRequest request{"/roster", MAX_ROSTER_BYTES, [](CURL* h, curl_slist*&, RelayMime&) {
                             curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
                         }};
    auto reply = TRY(exchange(root, authority, request));
    auto text = TRY(body(std::move(reply), MAX_ROSTER_BYTES));
    TRY(ensure_same_authority(root, authority));
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("Account voice catalogue could not be read.");
    return std::move(*parsed);
}

}  // namespace

Result<std::string> body(RelayReply reply, std::size_t limit) {
    if (reply.too_large || reply.body.size() > limit) return fail("Account voice response exceeded its size limit.");
    if (!reply.transfer_ok) return fail("Account voice response was interrupted.");
    return std::move(reply.body);
}

std::vector<ElevenLabsVoiceInfo> voices(const json::Value& roster) {
    std::vector<ElevenLabsVoiceInfo> out;
    if (!roster.is_object()) return out;
    auto list = roster.find("voices");
    if (list == roster.end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        auto name = element.find("name");
        if (id == element.end() || name == element.end() || !id->is_string() || !name->is_string()) continue;
        out.push_back(ElevenLabsVoiceInfo{id->get<std::string>(), name->get<std::string>(), std::string(ACCOUNT_CATEGORY)});
    }
    return out;
}

Result<json::Value> roster(VoiceCommandState& state) {
    const auto authority = TRY(validation::active_authority(state.root()));
    TRY(ensure_same_authority(state.root(), authority));
    return roster_for(state.root(), authority);
}

Result<VoiceAudioOutput> synthesize(VoiceCommandState& state, const validation::ActiveAccountAuthority& authority,
                                    std::string_view voice_name, std::string_view text) {
    TRY(ensure_same_authority(state.root(), authority));
    const auto document = TRY(roster(state));
    const auto listed = voices(document);
    const ElevenLabsVoiceInfo* chosen = nullptr;
    for (const auto& voice : listed)
        if (unicode::ascii_lower(voice.name) == unicode::ascii_lower(voice_name)) {
            chosen = &voice;
            break;
        }
    if (!chosen)
        return fail("The selected voice is not currently included in your account. Choose an available voice in "
                    "Velmarr settings.");
    // Keys in sorted order, as the relay expects them.
    json::Ordered payload;
    payload["agent_class"] = "other";
    payload["request_id"] = crypto::Uuid::random_v4().compact();
    payload["text"] = std::string(text);
    payload["voice_id"] = chosen->voice_id;
    const std::string json_body = payload.dump();
    RelayRequest request{"/tts", MAX_SPEECH_BYTES, [&json_body](CURL* h, curl_slist*& headers, RelayMime&) {
                             curl_easy_setopt(h, CURLOPT_POST, 1L);
                             curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
                             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
                             headers = curl_slist_append(headers, "Content-Type: application/json");
                         }};
    TRY(ensure_same_authority(state.root(), authority));
    auto reply = TRY(exchange(state.root(), authority, request));
    const std::string type = visible_content_type(reply.content_type);
    if (!type.starts_with("audio/")) return fail("Account voice returned an invalid audio response.");
    auto audio = TRY(body(std::move(reply), MAX_SPEECH_BYTES));
    TRY(ensure_same_authority(state.root(), authority));
    VoiceAudioOutput out;
    out.audio_bytes.bytes.assign(audio.begin(), audio.end());
    out.mime_type = type;
    out.model = std::string(ACCOUNT_MODEL);
    out.voice_id = chosen->voice_id;
    out.usage.period = "Managed by your Corvantis account";
    out.selected_provider = VoiceProvider::elevenLabs;
    out.effective_provider = VoiceProvider::elevenLabs;
    return out;
}

Result<VoiceTranscript> transcribe(VoiceCommandState& state, const validation::ActiveAccountAuthority& authority,
                                   std::string_view mime_type, std::string_view audio) {
    TRY(ensure_same_authority(state.root(), authority));
    const std::string type(mime_type);
    TRY(ensure_same_authority(state.root(), authority));
    RelayRequest request{"/stt", MAX_TRANSCRIPTION_BYTES, [&](CURL* h, curl_slist*&, RelayMime& mime) {
                             mime = RelayMime(curl_mime_init(h));
                             curl_mimepart* part = curl_mime_addpart(mime.get());
                             curl_mime_name(part, "audio");
                             curl_mime_data(part, audio.data(), audio.size());
                             curl_mime_filename(part, "speech.wav");
                             curl_mime_type(part, type.c_str());
                             curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
                         }};
    auto reply = TRY(exchange(state.root(), authority, request));
    auto text = TRY(body(std::move(reply), MAX_TRANSCRIPTION_BYTES));
    auto transcript = parse_transcript(text);
    // A reply that arrived for an account no longer signed in is dropped,
    // whatever it holds.
    TRY(ensure_same_authority(state.root(), authority));
    return transcript;
}

Result<VoiceTranscript> parse_transcript(std::string_view reply) {
    auto parsed = json::parse_strict(reply);
    if (!parsed) return fail("Account speech recognition returned an invalid response.");
    auto found = parsed->is_object() ? parsed->find("text") : parsed->end();
    if (!parsed->is_object() || found == parsed->end() || !found->is_string())
        return fail("Account speech recognition did not return text.");
    const auto& transcript_text = found->get_ref<const std::string&>();
    if (unicode::scalar_count(transcript_text) > MAX_TRANSCRIPT_CHARACTERS)
        return fail("The voice transcript exceeds the message limit.");
    VoiceTranscript out;
    out.text = transcript_text;
    out.model = std::string(ACCOUNT_MODEL);
    if (auto language = parsed->find("language_code"); language != parsed->end() && language->is_string())
        out.language_code = language->get<std::string>();
    return out;
}

}  // namespace talix::voice::account_relay
