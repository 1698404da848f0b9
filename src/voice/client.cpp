#include "voice/client.h"

#include <curl/curl.h>

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "voice/validation.h"

namespace talix::voice::client {

namespace {

constexpr std::string_view USER_AGENT = "TALIX-OS/0.1 desktop-voice";
constexpr std::string_view DEFAULT_API = "https://api.elevenlabs.io";
constexpr int MAX_PAGES = 20;
constexpr std::size_t MAX_TRANSCRIPT_CHARACTERS = 20'000;
constexpr std::size_t MAX_SPEECH_BYTES = 12'582'912;
// A voice list or transcript larger than this is not an answer.
constexpr std::size_t MAX_JSON_REPLY_BYTES = 8 * 1024 * 1024;

using Easy = CHandle<CURL, curl_easy_cleanup>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;
using Mime = CHandle<curl_mime, curl_mime_free>;

std::string api_origin() {
    std::string base(DEFAULT_API);
    if (const char* value = std::getenv("TALIX_ELEVENLABS_API_URL")) {
        const std::string_view trimmed = unicode::trim_whitespace(value);
        if (!trimmed.empty()) base = std::string(trimmed);
    }
    while (base.ends_with('/')) base.pop_back();
    return base;
}

// https anywhere; plain http only to this computer.
bool origin_allowed(const std::string& origin) {
    using Url = CHandle<CURLU, curl_url_cleanup>;
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool fine = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (fine) fine = std::string_view(scheme) == "https" || (std::string_view(scheme) == "http" && net::is_loopback_host(host));
    curl_free(scheme);
    curl_free(host);
    return fine;
}

std::string escape(CURL* easy, std::string_view text) {
    char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

std::string status_sentence(std::string_view name, long status) {
    if (status == 401 || status == 403)
        return fmt::format("ElevenLabs {} was rejected. Check this account's API key and permissions.", name);
    if (status == 429)
        return fmt::format("ElevenLabs {} is rate-limited or out of quota. Retry after checking provider usage.", name);
    return fmt::format("ElevenLabs {} failed with HTTP {}.", name, status);
}

struct Exchange {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
    bool too_large = false;
};

// One request: key header, User-Agent, time limit, no redirect, no body
// kept for a failed status beyond the cap.
std::optional<Exchange> perform(CURL* h, std::string_view api_key, std::chrono::seconds timeout, std::size_t cap,
                                curl_slist* extra_headers) {
    net::BoundedBody body(net::ReadLimits{.max_body_bytes = cap, .total_time = timeout});
    body.attach(h);
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string key_header = "xi-api-key: " + std::string(api_key);
    curl_slist* headers = curl_slist_append(extra_headers, key_header.c_str());
    HeaderList list(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    std::optional<net::ExtraTrust> trust;
    if (const char* ca = std::getenv("TALIX_ELEVENLABS_API_CA_FILE"); ca && *ca) {
        auto loaded = net::ExtraTrust::load(ca);
        if (!loaded) return std::nullopt;
        trust.emplace(std::move(*loaded));
        trust->attach(h);
    }
    Exchange out;
    out.code = curl_easy_perform(h);
    // The header list held the key: wipe it before it is freed.
    for (curl_slist* item = headers; item; item = item->next)
        if (std::string_view(item->data).starts_with("xi-api-key")) explicit_bzero(item->data, ::strlen(item->data));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (out.code == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
        out.body = body.take_body();
    } else {
        out.too_large = body.received() > cap || out.code == CURLE_FILESIZE_EXCEEDED;
    }
    return out;
}

std::optional<std::string> trimmed_string(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text(unicode::trim_whitespace(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

Result<VoicePage> parse_voice_page(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return fail("ElevenLabs returned an unreadable voice list.");
    auto voices = parsed->find("voices");
    if (voices == parsed->end() || !voices->is_array()) return fail("ElevenLabs returned an unreadable voice list.");
    VoicePage page;
    for (const auto& element : *voices) {
        if (!element.is_object()) continue;
        auto id = trimmed_string(element, "voice_id");
        auto name = trimmed_string(element, "name");
        if (!id || !name) continue;
        page.voices.push_back(ElevenLabsVoiceInfo{*id, *name, trimmed_string(element, "category")});
    }
    auto more = parsed->find("has_more");
    auto token = parsed->find("next_page_token");
    if (more != parsed->end() && more->is_boolean() && more->get<bool>() && token != parsed->end() && token->is_string())
        page.next_page_token = token->get<std::string>();
    return page;
}

void sort_and_dedup(std::vector<ElevenLabsVoiceInfo>& voices) {
    std::stable_sort(voices.begin(), voices.end(), [](const ElevenLabsVoiceInfo& a, const ElevenLabsVoiceInfo& b) {
        const std::string la = unicode::ascii_lower(a.name);
        const std::string lb = unicode::ascii_lower(b.name);
        if (la != lb) return la < lb;
        return a.voice_id < b.voice_id;
    });
    voices.erase(std::unique(voices.begin(), voices.end(),
                             [](const ElevenLabsVoiceInfo& kept, const ElevenLabsVoiceInfo& next) {
                                 return kept.voice_id == next.voice_id;
                             }),
                 voices.end());
}

Result<VoiceTranscript> parse_transcript(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return fail("ElevenLabs returned an unreadable transcript.");
    std::optional<std::string> text = parsed->is_object() ? trimmed_string(*parsed, "text") : std::nullopt;
    if (!text) return fail("ElevenLabs returned an empty transcript.");
    if (unicode::scalar_count(*text) > MAX_TRANSCRIPT_CHARACTERS)
        return fail("The transcript exceeded the supported voice-turn size.");
    VoiceTranscript transcript{*text, std::nullopt, "scribe_v2"};
    if (auto lang = parsed->find("language_code"); lang != parsed->end() && lang->is_string())
        transcript.language_code = lang->get<std::string>();
    return transcript;
}

Result<std::vector<ElevenLabsVoiceInfo>> HttpElevenLabsVoiceClient::list_voices(std::string_view api_key) {
    net::ensure_curl_initialized();
    const std::string origin = api_origin();
    std::vector<ElevenLabsVoiceInfo> voices;
    std::optional<std::string> token;
    for (int page = 0; page < MAX_PAGES; ++page) {
        Easy easy(curl_easy_init());
        if (!easy) return fail("Unable to initialize the ElevenLabs voice client.");
        if (!origin_allowed(origin)) return fail("Unable to reach ElevenLabs to list voices.");
        std::string url = origin + "/v2/voices?page_size=100&include_total_count=false&sort=name&sort_direction=asc";
        if (token) url += "&next_page_token=" + escape(easy.get(), *token);
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        auto reply = perform(easy.get(), api_key, std::chrono::seconds(30), MAX_JSON_REPLY_BYTES, nullptr);
        if (!reply) return fail("Unable to initialize the ElevenLabs voice client.");
        if (reply->code == CURLE_OPERATION_TIMEDOUT) return fail("ElevenLabs voice discovery timed out.");
        if (reply->code != CURLE_OK) return fail("Unable to reach ElevenLabs to list voices.");
        if (reply->status < 200 || reply->status > 299) return fail(status_sentence("voice discovery", reply->status));
        auto parsed = TRY(parse_voice_page(reply->body));
        voices.insert(voices.end(), parsed.voices.begin(), parsed.voices.end());
        if (!parsed.next_page_token) break;
        token = std::move(parsed.next_page_token);
    }
    sort_and_dedup(voices);
    return voices;
}

Result<VoiceTranscript> HttpElevenLabsVoiceClient::transcribe(std::string_view api_key, std::string_view mime_type,
                                                              std::string_view audio) {
    net::ensure_curl_initialized();
    const std::string extension = TRY(validation::audio_extension(mime_type));
    const std::string part_type = validation::normalized_mime(mime_type);
    if (part_type.find('/') == std::string::npos || part_type.find_first_of(" \t\r\n\"") != std::string::npos)
        return fail("The recorded audio MIME type is not valid.");
    Easy easy(curl_easy_init());
    if (!easy) return fail("Unable to initialize the ElevenLabs voice client.");
    const std::string origin = api_origin();
    if (!origin_allowed(origin)) return fail("Unable to reach ElevenLabs for transcription.");
    Mime form(curl_mime_init(easy.get()));
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_data(file, audio.data(), audio.size());
    curl_mime_filename(file, ("talix-voice." + extension).c_str());
    curl_mime_type(file, part_type.c_str());
    for (auto [name, value] : {std::pair{"model_id", "scribe_v2"}, std::pair{"tag_audio_events", "false"},
                               std::pair{"no_verbatim", "true"}}) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, name);
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    const std::string url = origin + "/v1/speech-to-text";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, form.get());
    auto reply = perform(easy.get(), api_key, std::chrono::seconds(90), MAX_JSON_REPLY_BYTES,
                         curl_slist_append(nullptr, "Expect:"));
    if (!reply) return fail("Unable to initialize the ElevenLabs voice client.");
    if (reply->code == CURLE_OPERATION_TIMEDOUT) return fail("ElevenLabs transcription timed out. The recording can be retried.");
    if (reply->code != CURLE_OK) return fail("Unable to reach ElevenLabs for transcription.");
    if (reply->status < 200 || reply->status > 299) return fail(status_sentence("transcription", reply->status));
    return parse_transcript(reply->body);
}

Result<VoiceAudioOutput> HttpElevenLabsVoiceClient::synthesize(std::string_view api_key, std::string_view voice_id,
                                                               std::string_view text) {
    net::ensure_curl_initialized();
    Easy easy(curl_easy_init());
    if (!easy) return fail("Unable to initialize the ElevenLabs voice client.");
    const std::string origin = api_origin();
    if (!origin_allowed(origin)) return fail("Unable to reach ElevenLabs for speech generation.");
    const std::string url =
        origin + "/v1/text-to-speech/" + escape(easy.get(), voice_id) + "?output_format=mp3_44100_128";
    json::Ordered body = json::Ordered::object();
    body["apply_text_normalization"] = "auto";
    body["model_id"] = "eleven_flash_v2_5";
    body["text"] = std::string(text);
    const std::string payload = body.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, payload.data());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    auto reply = perform(easy.get(), api_key, std::chrono::seconds(90), MAX_SPEECH_BYTES, headers);
    if (!reply) return fail("Unable to initialize the ElevenLabs voice client.");
    if (reply->code == CURLE_OPERATION_TIMEDOUT) return fail("ElevenLabs speech generation timed out. The reply can be retried.");
    if (reply->too_large) return fail("ElevenLabs speech output exceeded the desktop playback limit.");
    if (reply->code == CURLE_PARTIAL_FILE || reply->code == CURLE_RECV_ERROR) return fail("Unable to read ElevenLabs speech audio.");
    if (reply->code != CURLE_OK) return fail("Unable to reach ElevenLabs for speech generation.");
    if (reply->status < 200 || reply->status > 299) return fail(status_sentence("speech generation", reply->status));
    if (reply->body.empty() || reply->body.size() > MAX_SPEECH_BYTES)
        return fail("ElevenLabs returned invalid or oversized speech audio.");
    VoiceAudioOutput out;
    out.audio_bytes.bytes.assign(reply->body.begin(), reply->body.end());
    out.mime_type = "audio/mpeg";
    out.model = "eleven_flash_v2_5";
    out.voice_id = std::string(voice_id);
    out.selected_provider = VoiceProvider::elevenLabs;
    out.effective_provider = VoiceProvider::elevenLabs;
    return out;
}

}  // namespace talix::voice::client
