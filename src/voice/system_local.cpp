#include "voice/system_local.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"

namespace talix::voice::system_local {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

namespace {

constexpr std::string_view DEFAULT_BASE = "http://127.0.0.1:8799";
constexpr std::size_t MAX_VOICE_ID_BYTES = 64;

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool ready_flag(const json::Value& document, std::string_view section) {
    const json::Value* part = member(document, section);
    const json::Value* ready = part ? member(*part, "ready") : nullptr;
    return ready && ready->is_boolean() && ready->get<bool>();
}

std::optional<LocalVoice> read_voice(const json::Value& element, const std::string& document_engine,
                                     bool has_document_engine) {
    const json::Value* id = member(element, "id");
    if (!id || !id->is_string()) return std::nullopt;
    LocalVoice voice;
    voice.id = std::string(unicode::trim_whitespace(id->get_ref<const std::string&>()));
    if (voice.id.empty() || voice.id.size() > MAX_VOICE_ID_BYTES) return std::nullopt;
    const json::Value* name = member(element, "name");
    if (name && name->is_string()) voice.name = std::string(unicode::trim_whitespace(name->get_ref<const std::string&>()));
    if (voice.name.empty()) voice.name = voice.id;
    const json::Value* engine = member(element, "engine");
    if (engine && engine->is_string()) voice.engine = engine->get<std::string>();
    else voice.engine = has_document_engine ? document_engine : "unknown";
    const json::Value* speed = member(element, "speed");
    if (speed && speed->is_number()) {
        const float value = static_cast<float>(speed->get<double>());
        if (value >= 0.5F && value <= 2.0F) voice.speed = value;
    }
    const json::Value* provisional = member(element, "provisional");
    voice.provisional = provisional && provisional->is_boolean() && provisional->get<bool>();
    return voice;
}

// Appends the request's path to the base when the base names this
// computer's loopback interface over http or https; none otherwise.
std::optional<std::string> loopback_url(std::string_view base, std::string_view path) {
    net::ensure_curl_initialized();
    using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    const std::string text(base);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    bool fine = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (fine) {
        const std::string_view s(scheme);
        fine = (s == "http" || s == "https") && net::is_loopback_host(host);
    }
    curl_free(scheme);
    curl_free(host);
    if (!fine) return std::nullopt;
    return text + std::string(path);
}

}  // namespace

bool is_local_base(std::string_view base) { return loopback_url(base, "").has_value(); }

namespace {

HealthCache& process_cache() {
    static HealthCache cache([] { return std::chrono::steady_clock::now(); }, [] { return fetch_health(); });
    return cache;
}

}  // namespace

std::optional<LocalVoice> LocalServiceHealth::voice(std::string_view requested) const {
    const std::string_view wanted = unicode::trim_whitespace(requested);
    if (wanted.empty() || voices.empty()) return std::nullopt;
    for (const auto& v : voices)
        if (unicode::equals_ignoring_ascii_case(v.id, wanted)) return v;
    for (const auto& v : voices)
        if (unicode::equals_ignoring_ascii_case(v.name, wanted)) return v;
    return std::nullopt;
}

std::optional<LocalServiceHealth> parse_health(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::nullopt;
    const json::Value& document = *parsed;
    LocalServiceHealth health;
    const json::Value* engine = member(document, "engine");
    const bool has_engine = engine && engine->is_string();
    if (has_engine) health.engine = engine->get<std::string>();
    if (const json::Value* stt = member(document, "stt")) {
        const json::Value* model = member(*stt, "model");
        if (model && model->is_string()) health.stt_model = model->get<std::string>();
    }
    if (const json::Value* tts = member(document, "tts")) {
        const json::Value* voices = member(*tts, "voices");
        if (voices && voices->is_array()) {
            for (const auto& element : *voices)
                if (auto voice = read_voice(element, health.engine, has_engine)) health.voices.push_back(*voice);
        }
    }
    health.tts_ready = ready_flag(document, "tts");
    health.stt_ready = ready_flag(document, "stt");
    health.acks_ready = ready_flag(document, "acks");
    health.listen_ready = ready_flag(document, "listen");
    return health;
}

const RecordTable& record_table(const LocalListenSession*) {
    static constexpr FieldRow FIELDS[] = {
        field<&LocalListenSession::session_id>("sessionId", Presence::required),
        field<&LocalListenSession::keyword>("keyword", Presence::defaulted),
        field<&LocalListenSession::sample_rate>("sampleRate", Presence::defaulted),
        field<&LocalListenSession::final_pass>("finalPass", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"LocalListenSession", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const LocalListenEvent*) {
    static constexpr FieldRow FIELDS[] = {
        field<&LocalListenEvent::type>("type", Presence::required),
        field<&LocalListenEvent::t>("t", Presence::defaulted),
        field<&LocalListenEvent::text>("text", Presence::defaulted),
        field<&LocalListenEvent::accepted>("accepted", Presence::defaulted),
        field<&LocalListenEvent::state>("state", Presence::defaulted),
        field<&LocalListenEvent::source>("source", Presence::defaulted),
        field<&LocalListenEvent::keyword>("keyword", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"LocalListenEvent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const LocalListenFrameResult*) {
    static constexpr FieldRow FIELDS[] = {
        field<&LocalListenFrameResult::events>("events", Presence::defaulted),
        field<&LocalListenFrameResult::state>("state", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"LocalListenFrameResult", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

// Only the object form counts: the service writes objects, and an array
// would be read by position.
template <class R>
Result<R> read_strict_object(std::string_view body, bool events_are_objects) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return fail("unreadable");
    if (events_are_objects) {
        if (const json::Value* events = member(*parsed, "events"); events && events->is_array()) {
            for (const auto& event : *events)
                if (!event.is_object()) return fail("unreadable");
        }
    }
    return dispatcher::read_value<R>(*parsed);
}

}  // namespace

Result<LocalListenSession> parse_listen_session(std::string_view body) {
    return read_strict_object<LocalListenSession>(body, false);
}

Result<LocalListenFrameResult> parse_listen_frames(std::string_view body) {
    return read_strict_object<LocalListenFrameResult>(body, true);
}

std::string service_url() {
    std::string base(DEFAULT_BASE);
    if (const char* value = std::getenv("TALIX_VOICE_SERVICE_URL")) {
        const std::string_view text(value);
        if (unicode::is_valid_utf8(text) && !unicode::trim_whitespace(text).empty()) base = std::string(unicode::trim_whitespace(text));
    }
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::expected<LocalReply, LocalFailure> exchange(const LocalRequest& request) {
    auto url = loopback_url(service_url(), request.path);
    if (!url) return std::unexpected(LocalFailure::unanswered);
    CHandle<CURL, curl_easy_cleanup> easy(curl_easy_init());
    if (!easy) return std::unexpected(LocalFailure::unprepared);
    CURL* h = easy.get();
    net::BoundedBody body(net::ReadLimits{.max_body_bytes = request.max_reply_bytes, .total_time = request.timeout});
    body.attach(h);
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_URL, url->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The recording and the reply text stay on this computer: no proxy
    // variable may send them elsewhere.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    headers = curl_slist_append(headers, "Expect:");
    CHandle<curl_slist, curl_slist_free_all> header_list(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        if (body.received() > request.max_reply_bytes || code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(LocalFailure::too_large);
        if (code == CURLE_WRITE_ERROR && body.received() > 0) return std::unexpected(LocalFailure::too_large);
        if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) return std::unexpected(LocalFailure::interrupted);
        return std::unexpected(LocalFailure::unanswered);
    }
    LocalReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
    reply.body = body.take_body();
    return reply;
}

std::optional<LocalServiceHealth> HealthCache::get(std::string_view base) {
    if (auto guard = m_mutex.lock("voice health cache is unavailable")) {
        if (m_entry && m_entry->base == base && std::chrono::duration_cast<std::chrono::seconds>(m_clock() - m_entry->stored_at).count() <= 2)
            return m_entry->health;
    }
    std::optional<LocalServiceHealth> fresh = m_fetch();
    if (auto guard = m_mutex.lock("voice health cache is unavailable")) m_entry = Entry{m_clock(), std::string(base), fresh};
    return fresh;
}

std::optional<LocalServiceHealth> fetch_health() {
    LocalRequest request;
    request.path = "/health";
    auto reply = exchange(request);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    return parse_health(reply->body);
}

std::optional<LocalServiceHealth> service_health() { return process_cache().get(service_url()); }

bool stt_available(bool flag) {
    if (!flag) return false;
    auto health = service_health();
    return health && health->stt_ready;
}

std::vector<ElevenLabsVoiceInfo> roster(VoiceAgent agent, const std::optional<LocalServiceHealth>& health) {
    std::vector<ElevenLabsVoiceInfo> out;
    if (!health || !health->tts_ready) return out;
    std::vector<LocalVoice> voices = health->voices;
    const std::string_view own = own_local_voice_id(agent);
    std::stable_partition(voices.begin(), voices.end(),
                          [&](const LocalVoice& v) { return unicode::equals_ignoring_ascii_case(v.id, own); });
    for (const auto& v : voices) out.push_back(ElevenLabsVoiceInfo{v.id, v.name, std::string("local")});
    return out;
}

Result<std::string> valid_session_id(std::string_view id) {
    const std::string_view trimmed = unicode::trim_whitespace(id);
    const bool fine = !trimmed.empty() && trimmed.size() <= 32 &&
                      std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                      });
    if (!fine) return fail("Listening session id is not valid.");
    return std::string(trimmed);
}

std::optional<LocalVoice> resolve_local_voice(VoiceAgent agent, const std::optional<std::string>& requested,
                                              const LocalServiceHealth& health) {
    if (requested)
        if (auto found = health.voice(*requested)) return found;
    return health.voice(own_local_voice_id(agent));
}

}  // namespace talix::voice::system_local

namespace talix::voice::system_local {

bool tts_available(VoiceAgent agent) {
    auto health = service_health();
    return health && health->tts_ready && health->voice(own_local_voice_id(agent)).has_value();
}

std::optional<std::string> stt_model_label(bool flag) {
    if (!flag) return std::nullopt;
    auto health = service_health();
    if (!health || !health->stt_ready) return std::nullopt;
    return "faster-whisper/" + health->stt_model;
}

Result<VoiceAudioOutput> local_output(std::string audio, std::string_view voice_id, std::string_view engine) {
    if (audio.empty()) return fail("The local voice produced empty audio.");
    if (audio.size() > MAX_PLAYBACK_BYTES) return fail("Local speech output exceeded the desktop playback limit.");
    VoiceAudioOutput out;
    out.audio_bytes.bytes.assign(audio.begin(), audio.end());
    out.mime_type = "audio/wav";
    out.model = "local." + std::string(engine);
    out.voice_id = std::string(voice_id);
    out.selected_provider = VoiceProvider::systemLocal;
    out.effective_provider = VoiceProvider::systemLocal;
    out.fell_back = false;
    out.notice = "Local voice is active on this computer.";
    return out;
}

std::string speak_body(const LocalVoice& voice, std::string_view text) {
    json::Ordered body = json::Ordered::object();
    body["speed"] = static_cast<double>(voice.speed);
    body["text"] = std::string(text);
    body["voice_id"] = voice.id;
    return body.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

Result<VoiceAudioOutput> synthesize_as(std::string_view text, VoiceAgent agent,
                                       const std::optional<std::string>& requested_voice) {
    auto health = service_health();
    if (!health || !health->tts_ready) return fail("The local voice service is not running on this computer.");
    auto voice = resolve_local_voice(agent, requested_voice, *health);
    if (!voice) return fail("This agent has no local voice on this computer.");
    LocalRequest request;
    request.method = "POST";
    request.path = "/speak";
    request.body = speak_body(*voice, text);
    request.headers = {"Content-Type: application/json"};
    request.timeout = std::chrono::seconds(120);
    // One byte past the playback limit tells an oversized reply apart.
    request.max_reply_bytes = MAX_PLAYBACK_BYTES + 1;
    auto reply = exchange(request);
    if (!reply) {
        switch (reply.error()) {
        case LocalFailure::unprepared: return fail("The local voice service connection could not be prepared.");
        case LocalFailure::too_large: return fail("Local speech output exceeded the desktop playback limit.");
        case LocalFailure::interrupted: return fail("The local voice audio was interrupted.");
        case LocalFailure::unanswered: return fail("The local voice service did not answer. Is it running?");
        }
    }
    if (reply->status == 404) return fail("The local voice service does not have that voice.");
    if (reply->status == 413) return fail("That reply is longer than the local voice accepts.");
    if (reply->status < 200 || reply->status > 299) return fail("The local voice service could not speak that reply.");
    return local_output(std::move(reply->body), voice->id, voice->engine);
}

}  // namespace talix::voice::system_local
