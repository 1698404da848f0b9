#include "voice/commands.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/byte_handoffs.h"
#include "dispatcher/lanes.h"
#include "storage/sqlite.h"
#include "voice/account_relay.h"
#include "voice/authority.h"
#include "voice/client.h"
#include "voice/credentials.h"
#include "voice/models.h"
#include "voice/storage.h"
#include "voice/validation.h"
#include "workspace/database.h"

namespace talix::voice {

namespace {

constexpr std::string_view NO_VAULT_KEY_MESSAGE =
    "No ElevenLabs key is saved in Vault. Premium voice will use the local fallback until a key is added and "
    "verified in Vault.";
constexpr std::string_view VELMARR_ONLY = "Wake-word listening is available for Velmarr only.";
constexpr std::string_view NOT_ANSWERED = "The local voice service did not answer.";

using validation::active_authority;
using validation::ensure_same_authority;

// Query values as RFC 3986 unreserved characters and %XX escapes.
std::string query_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The bridge's sentence for a refused input is the reader's own, without
// the path of the member ("unknown variant `FinalReply`, ...").
template <class R>
R read_voice_input(const json::Value& value) {
    dispatcher::ReadState state(false);
    R out{};
    if (!dispatcher::Codec<R>::read(value, out, state)) throw dispatcher::RecordMismatch(state.message());
    return out;
}

std::optional<std::string> agent_of(const std::optional<ReadVoiceRuntimeStatusInput>& input) {
    return input ? input->agent_id : std::nullopt;
}

routing::VoiceProviderAvailability availability_for(VoiceAgent agent, bool verified) {
    routing::VoiceProviderAvailability a;
    a.elevenlabs = verified;
    a.system_local_tts = system_local::tts_available(agent);
    if (agent == VoiceAgent::Velmarr) {
        auto health = system_local::service_health();
        a.system_local_stt = health && health->stt_ready;
    }
    return a;
}

std::optional<std::string> status_voice_name(const storage::VoiceSettingsRecord& settings, VoiceAgent agent) {
    if (settings.tts_provider != VoiceProvider::elevenLabs) return settings.tts_voice_name;
    return premium_voice_name(agent, settings.tts_voice_name);
}

struct Loaded {
    ::talix::storage::Connection db;
    storage::VoiceSettingsRecord settings;
};

Result<Loaded> load_settings(VoiceCommandState& state, const validation::ActiveAccountAuthority& authority,
                             VoiceAgent agent) {
    auto db = TRY(workspace::open_database(state.root()));
    auto settings = TRY(storage::load_voice_settings(db, authority.owner_account_ref, agent_id(agent)));
    return Loaded{std::move(db), std::move(settings)};
}

// The Vault routing: a failing credential store counts as no verified key,
// so speech and recognition fall back to the local service.
routing::VoiceRoutes account_routes(VoiceCommandState& state, const validation::ActiveAccountAuthority& authority,
                                    VoiceAgent agent, const storage::VoiceSettingsRecord& settings) {
    auto entry = state.credentials().inspect(authority.owner_account_ref);
    const bool verified = entry && *entry && (*entry)->is_verified_api_key();
    return routing::resolve_routes(settings.stt_provider, settings.tts_provider, availability_for(agent, verified));
}

Result<VoiceAudioOutput> local_fallback(std::string_view text, VoiceAgent agent,
                                        const storage::VoiceSettingsRecord& settings, VoiceProvider selected,
                                        std::string_view reason, VoiceUsageStatus usage) {
    std::optional<std::string> requested =
        settings.tts_provider == VoiceProvider::systemLocal ? settings.tts_voice_name : std::nullopt;
    auto audio = TRY(system_local::synthesize_as(text, agent, requested));
    audio.selected_provider = selected;
    audio.effective_provider = VoiceProvider::systemLocal;
    audio.fell_back = selected != VoiceProvider::systemLocal;
    if (audio.fell_back) audio.notice = fmt::format("{} Continuing with the local system voice.", reason);
    audio.usage = std::move(usage);
    return audio;
}

// Velmarr's status on the account relay: the account's roster stands in for
// a credential, and a roster that cannot be read is reported, not failed.
// Called with the settings lock held.
Result<VoiceRuntimeStatus> relay_status(VoiceCommandState& state, const validation::ActiveAccountAuthority& authority,
                                        const storage::VoiceSettingsRecord& settings) {
    enum class Relay { local, read, failed };
    const bool local_stt = settings.stt_provider == VoiceProvider::systemLocal;
    const bool local_tts = settings.tts_provider == VoiceProvider::systemLocal;
    Relay relay = Relay::local;
    bool roster_has_voices = false;
    std::string message = "Velmarr listens and speaks on this computer. Nothing is sent to the account voice service.";
    if (!local_stt || !local_tts) {
        auto roster = account_relay::roster(state);
        if (!roster) {
            relay = Relay::failed;
            message = roster.error();
        } else {
            relay = Relay::read;
            roster_has_voices = !account_relay::voices(*roster).empty();
            std::string tier = "current plan";
            if (auto it = roster->is_object() ? roster->find("tier") : roster->end(); it != roster->end() && it->is_string())
                tier = it->get<std::string>();
            message = fmt::format(
                "Voice is provided by your signed-in Corvantis account ({}). Allowances are managed by the account "
                "service.",
                tier);
        }
    }
    TRY(ensure_same_authority(state.root(), authority));
    VoiceRuntimeStatus status;
    status.agent_id = std::string(agent_id(VoiceAgent::Velmarr));
    status.provider = settings.tts_provider;
    status.credential_configured = relay == Relay::read;
    status.credential_source = relay == Relay::local ? VoiceCredentialSource::none : VoiceCredentialSource::accountSession;
    status.credential_status = relay == Relay::read ? "connected" : relay == Relay::failed ? "unavailable" : "unverified";
    status.health_message = message;
    status.route_message = message;
    status.last_checked_at = now_rfc3339();
    status.voice_id = settings.voice_id;
    status.voice_name = status_voice_name(settings, VoiceAgent::Velmarr);
    status.stt_model = local_stt ? system_local::stt_model_label(true).value_or("local") : "account-managed";
    if (local_tts) {
        const auto health = system_local::service_health();
        status.tts_model = "local." + (health ? health->engine : std::string("unavailable"));
    } else {
        status.tts_model = "account-managed";
    }
    status.updated_at = settings.updated_at;
    status.stt_provider = settings.stt_provider;
    status.tts_provider = settings.tts_provider;
    status.stt_route = settings.stt_provider;
    status.tts_route = settings.tts_provider;
    status.stt_available = local_stt ? system_local::stt_available(true) : relay == Relay::read;
    status.tts_available = local_tts ? system_local::tts_available(VoiceAgent::Velmarr) : roster_has_voices;
    status.quota_status = "account-managed";
    status.usage.period = "Corvantis account allowance";
    status.local_stt_available = system_local::stt_available(true);
    if (auto active = models::active_model_path(state.root())) status.active_local_model = active->first;
    return status;
}

}  // namespace

std::string compose_route_message(const routing::VoiceRoutes& routes) {
    const auto& stt = routes.stt;
    const auto& tts = routes.tts;
    if (stt.available && tts.available) {
        if (!stt.fell_back && !tts.fell_back) return "Voice providers are ready.";
        return fmt::format("Listening via {}; speaking via {}.", display_label(stt.effective_provider),
                           display_label(tts.effective_provider));
    }
    if (stt.available) return tts.message;
    if (tts.available) return stt.message;
    return stt.message + " " + tts.message;
}

Result<VoiceRuntimeStatus> read_status(VoiceCommandState& state, VoiceAgent agent) {
    const auto authority = TRY(active_authority(state.root()));
    auto guard = TRY(state.settings_lock().lock("Voice settings status state is unavailable."));
    TRY(ensure_same_authority(state.root(), authority));
    auto loaded = TRY(load_settings(state, authority, agent));
    const auto& settings = loaded.settings;
    if (agent == VoiceAgent::Velmarr && state.account_relay_enabled()) return relay_status(state, authority, settings);

    VoiceRuntimeStatus status;
    status.agent_id = std::string(agent_id(agent));
    status.voice_name = status_voice_name(settings, agent);
    status.updated_at = settings.updated_at;
    status.stt_provider = settings.stt_provider;
    status.tts_provider = settings.tts_provider;
    status.local_stt_available = system_local::stt_available(agent == VoiceAgent::Velmarr);

    auto entry = TRY(state.credentials().inspect(authority.owner_account_ref));
    bool verified = false;
    if (entry) {
        status.credential_configured = true;
        status.credential_source = entry->source();
        status.credential_status = entry->health_state;
        status.health_message = entry->health_message();
        status.quota_status = entry->quota_state;
        verified = entry->is_verified_api_key();
    } else {
        status.credential_source = VoiceCredentialSource::none;
        status.credential_status = "missing";
        status.health_message = std::string(NO_VAULT_KEY_MESSAGE);
        status.quota_status = "unknown";
    }
    const auto routes =
        routing::resolve_routes(settings.stt_provider, settings.tts_provider, availability_for(agent, verified));
    status.usage = TRY(metering::read_usage(loaded.db, authority.owner_account_ref, agent_id(agent)));
    TRY(ensure_same_authority(state.root(), authority));
    status.stt_route = routes.stt.effective_provider;
    status.tts_route = routes.tts.effective_provider;
    status.provider = routes.tts.effective_provider;
    status.stt_available = routes.stt.available;
    status.tts_available = routes.tts.available;
    status.route_message = compose_route_message(routes);
    status.tts_model = "eleven_flash_v2_5";
    const auto label = system_local::stt_model_label(agent == VoiceAgent::Velmarr);
    status.stt_model =
        label && routes.stt.effective_provider == VoiceProvider::systemLocal ? *label : std::string("scribe_v2");
    if (auto active = models::active_model_path(state.root())) status.active_local_model = active->first;
    return status;
}

Result<VoiceRuntimeStatus> read_voice_runtime_status(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                     VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(agent_of(input)));
    return read_status(state, agent);
}

Result<VoiceRuntimeStatus> update_voice_settings(const UpdateVoiceSettingsInput& input, VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    const auto authority = TRY(active_authority(state.root()));
    std::optional<std::string> voice_name;
    if (input.tts_voice_name) voice_name = TRY(validation::validate_voice_name(*input.tts_voice_name));
    if (input.tts_provider == VoiceProvider::elevenLabs && !voice_name && agent == VoiceAgent::Ruvek)
        return fail("Choose a premium voice by name first.");
    {
        auto guard = TRY(state.settings_lock().lock("Voice settings update state is unavailable."));
        TRY(ensure_same_authority(state.root(), authority));
        auto loaded = TRY(load_settings(state, authority, agent));
        auto record = loaded.settings;
        if (input.stt_provider) record.stt_provider = *input.stt_provider;
        if (input.tts_provider) {
            record.tts_provider = *input.tts_provider;
            if (*input.tts_provider == VoiceProvider::systemLocal) record.tts_voice_name.reset();
        }
        if (voice_name) record.tts_voice_name = voice_name;
        record.updated_at = storage::now_whole_seconds();
        TRY(storage::save_voice_settings(loaded.db, authority.owner_account_ref, agent_id(agent), record));
        TRY(ensure_same_authority(state.root(), authority));
    }
    return read_status(state, agent);
}

Result<std::vector<ElevenLabsVoiceInfo>> list_elevenlabs_voices(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                                VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(agent_of(input)));
    const auto authority = TRY(active_authority(state.root()));
    auto loaded = TRY(load_settings(state, authority, agent));
    if (loaded.settings.tts_provider == VoiceProvider::systemLocal) {
        auto voices = system_local::roster(agent, system_local::service_health());
        TRY(ensure_same_authority(state.root(), authority));
        return voices;
    }
    if (agent == VoiceAgent::Velmarr && state.account_relay_enabled())
        return account_relay::voices(TRY(account_relay::roster(state)));
    auto key = TRY(state.credentials().load_verified_api_key(authority.owner_account_ref));
    TRY(ensure_same_authority(state.root(), authority));
    auto voices = TRY(state.elevenlabs().list_voices(key.reveal()));
    TRY(ensure_same_authority(state.root(), authority));
    return voices;
}

Result<VoiceAudioOutput> synthesize_voice_audio(const VoiceSynthesisInput& input, VoiceCommandState& state) {
    if (!may_be_spoken(input.content_kind))
        return fail(fmt::format("{} content is permanently non-speakable and was not sent to TTS.",
                                refusal_label(input.content_kind)));
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    const auto authority = TRY(active_authority(state.root()));
    auto loaded = TRY(load_settings(state, authority, agent));
    const std::string text = TRY(validation::sanitize_spoken_text(input.text));
    // Velmarr's premium speech comes from the signed-in account, not the Vault.
    if (agent == VoiceAgent::Velmarr && state.account_relay_enabled() &&
        loaded.settings.tts_provider == VoiceProvider::elevenLabs) {
        const auto name = premium_voice_name(agent, loaded.settings.tts_voice_name).value_or("Velmarr");
        return account_relay::synthesize(state, authority, name, text);
    }
    const auto routes = account_routes(state, authority, agent, loaded.settings);
    const auto& route = routes.tts;
    if (!route.available) return fail(route.message);
    if (route.effective_provider == VoiceProvider::openAi) return fail("OpenAI speech is not available on desktop yet.");
    auto usage = TRY(metering::read_usage(loaded.db, authority.owner_account_ref, agent_id(agent)));
    TRY(ensure_same_authority(state.root(), authority));
    Result<VoiceAudioOutput> audio = fail("");
    if (route.effective_provider == VoiceProvider::systemLocal) {
        audio = local_fallback(text, agent, loaded.settings, route.selected_provider, route.message, usage);
    } else {
        auto name = premium_voice_name(agent, loaded.settings.tts_voice_name);
        if (!name) return fail("Choose a premium voice by name in Voice control before using hosted speech.");
        auto key = TRY(state.credentials().load_verified_api_key(authority.owner_account_ref));
        TRY(ensure_same_authority(state.root(), authority));
        std::string reason;
        auto voices = state.elevenlabs().list_voices(key.reveal());
        TRY(ensure_same_authority(state.root(), authority));
        const ElevenLabsVoiceInfo* chosen = nullptr;
        if (voices) {
            for (const auto& v : *voices)
                if (v.name == *name) {
                    chosen = &v;
                    break;
                }
            if (!chosen)
                reason = fmt::format("Premium voice \u2018{}\u2019 is not in the current roster. The saved selection was "
                                     "preserved.",
                                     *name);
        } else {
            reason = voices.error();
        }
        if (chosen) {
            auto premium = state.elevenlabs().synthesize(key.reveal(), chosen->voice_id, text);
            TRY(ensure_same_authority(state.root(), authority));
            if (premium) {
                const auto characters = static_cast<std::int64_t>(unicode::scalar_count(text));
                premium->usage =
                    TRY(metering::record_premium_synthesis(loaded.db, authority.owner_account_ref, agent_id(agent), characters));
                premium->notice = "Premium voice played through ElevenLabs using the selected Vault key.";
                audio = std::move(premium);
            } else {
                reason = premium.error();
            }
        }
        if (!audio) audio = local_fallback(text, agent, loaded.settings, VoiceProvider::elevenLabs, reason, usage);
    }
    if (!audio) return audio;
    TRY(ensure_same_authority(state.root(), authority));
    return audio;
}

std::string reserve_voice_audio_link(dispatcher::ByteHandoffs& handoffs) { return handoffs.reserve(); }

Result<VoiceAudioLink> synthesize_voice_audio_link(const VoiceSynthesisInput& input,
                                                   const std::optional<std::string>& audio_path,
                                                   VoiceCommandState& state, dispatcher::ByteHandoffs& handoffs) {
    auto audio = synthesize_voice_audio(input, state);
    if (!audio) {
        // The page's request for the reserved path is answered now, not at expiry.
        if (audio_path) handoffs.abandon(*audio_path);
        return fail(std::move(audio.error()));
    }
    VoiceAudioLink link;
    link.audio_size = audio->audio_bytes.bytes.size();
    std::string bytes(audio->audio_bytes.bytes.begin(), audio->audio_bytes.bytes.end());
    std::string mime_type = audio->mime_type;
    // A reservation that went meanwhile (expired, or pushed out by newer
    // ones) still gets the audio, under a path of its own.
    if (audio_path && handoffs.fill(*audio_path, std::move(bytes), std::move(mime_type))) {
        link.audio_path = *audio_path;
    } else {
        link.audio_path = handoffs.offer(std::move(bytes), std::move(mime_type));
    }
    link.mime_type = std::move(audio->mime_type);
    link.model = std::move(audio->model);
    link.voice_id = std::move(audio->voice_id);
    link.selected_provider = audio->selected_provider;
    link.effective_provider = audio->effective_provider;
    link.fell_back = audio->fell_back;
    link.notice = std::move(audio->notice);
    link.usage = std::move(audio->usage);
    return link;
}

Result<VoiceAudioOutput> synthesize_voice_acknowledgement(const VoiceAcknowledgementInput& input,
                                                          VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    const auto authority = TRY(active_authority(state.root()));
    auto loaded = TRY(load_settings(state, authority, agent));
    const std::string intent(unicode::trim_whitespace(input.intent));
    if (!is_acknowledgement_intent(intent)) return fail("That acknowledgement is not in the local set.");
    auto health = system_local::service_health();
    std::optional<std::string> requested =
        loaded.settings.tts_provider == VoiceProvider::systemLocal ? loaded.settings.tts_voice_name : std::nullopt;
    auto voice = health ? system_local::resolve_local_voice(agent, requested, *health) : std::nullopt;
    if (!voice) return fail("This agent has no local voice on this computer.");
    TRY(ensure_same_authority(state.root(), authority));
    system_local::LocalRequest request;
    request.path = "/ack?voice_id=" + query_escape(voice->id) + "&intent=" + query_escape(intent);
    request.max_reply_bytes = system_local::MAX_PLAYBACK_BYTES + 1;
    auto reply = system_local::exchange(request);
    if (!reply) {
        if (reply.error() == system_local::LocalFailure::interrupted) return fail("The local acknowledgement audio was interrupted.");
        if (reply.error() == system_local::LocalFailure::too_large)
            return fail("Local speech output exceeded the desktop playback limit.");
        return fail(std::string(NOT_ANSWERED));
    }
    if (reply->status < 200 || reply->status > 299) return fail("The local voice service has no acknowledgement ready.");
    auto audio = TRY(system_local::local_output(std::move(reply->body), voice->id, voice->engine));
    TRY(ensure_same_authority(state.root(), authority));
    return audio;
}

Result<VoiceTranscript> transcribe_locally(bool local_recognition, std::string wav) {
    if (!local_recognition) return fail("Local STT is unavailable in this build.");
    system_local::LocalRequest request;
    request.method = "POST";
    request.path = "/transcribe";
    request.body = std::move(wav);
    request.headers = {"Content-Type: audio/wav"};
    request.timeout = std::chrono::seconds(120);
    auto reply = system_local::exchange(request);
    if (!reply) {
        if (reply.error() == system_local::LocalFailure::too_large) return fail("The local transcript could not be read.");
        return fail("The local voice service did not answer. Is it running?");
    }
    if (reply->status == 400) return fail("The local recognition path accepts 16-bit mono PCM WAV only.");
    if (reply->status < 200 || reply->status > 299) return fail("The local voice service could not transcribe that audio.");
    auto parsed = json::parse_strict(reply->body);
    if (!parsed) return fail("The local transcript could not be read.");
    VoiceTranscript transcript;
    transcript.model = "local.faster-whisper";
    if (parsed->is_object()) {
        const auto& doc = *parsed;
        if (auto it = doc.find("text"); it != doc.end() && it->is_string())
            transcript.text = std::string(unicode::trim_whitespace(it->get_ref<const std::string&>()));
        if (auto it = doc.find("language"); it != doc.end() && it->is_string()) transcript.language_code = it->get<std::string>();
        if (auto it = doc.find("model"); it != doc.end() && it->is_string()) transcript.model = it->get<std::string>();
    }
    return transcript;
}

Result<VoiceTranscript> transcribe_voice_audio(const VoiceAudioInput& input, VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    TRY(validation::validate_audio(input.mime_type, input.audio_bytes.bytes.size()));
    const auto authority = TRY(active_authority(state.root()));
    const bool is_wav = unicode::ascii_lower(validation::normalized_mime(input.mime_type)) == "audio/wav";
    std::string wav(input.audio_bytes.bytes.begin(), input.audio_bytes.bytes.end());
    const bool velmarr = agent == VoiceAgent::Velmarr;
    Result<VoiceTranscript> transcript = fail("");
    if (input.local_only) {
        if (!is_wav) return fail("The local-only voice path accepts PCM WAV audio only.");
        if (!system_local::stt_available(velmarr))
            return fail("Install an active local voice model before using always-listening.");
        TRY(ensure_same_authority(state.root(), authority));
        transcript = transcribe_locally(velmarr, std::move(wav));
    } else {
        auto loaded = TRY(load_settings(state, authority, agent));
        // Velmarr's premium recognition comes from the signed-in account,
        // which fences its own steps.
        if (velmarr && state.account_relay_enabled() && loaded.settings.stt_provider == VoiceProvider::elevenLabs)
            return account_relay::transcribe(state, authority, validation::normalized_mime(input.mime_type), wav);
        const auto routes = account_routes(state, authority, agent, loaded.settings);
        const auto& route = routes.stt;
        if (!route.available) return fail(route.message);
        if (route.effective_provider == VoiceProvider::openAi)
            return fail("The selected speech-to-text provider is not available on desktop.");
        if (route.effective_provider == VoiceProvider::elevenLabs) {
            auto key = TRY(state.credentials().load_verified_api_key(authority.owner_account_ref));
            TRY(ensure_same_authority(state.root(), authority));
            transcript = state.elevenlabs().transcribe(key.reveal(), validation::normalized_mime(input.mime_type), wav);
            if (!transcript) return transcript;
            TRY(ensure_same_authority(state.root(), authority));
            return transcript;
        }
        if (!is_wav) return fail("System-local STT requires PCM WAV audio from the desktop recorder.");
        TRY(ensure_same_authority(state.root(), authority));
        transcript = transcribe_locally(velmarr, std::move(wav));
    }
    if (!transcript) return transcript;
    TRY(ensure_same_authority(state.root(), authority));
    return transcript;
}

Result<system_local::LocalListenSession> start_voice_listen(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                            VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(agent_of(input)));
    const auto authority = TRY(active_authority(state.root()));
    if (agent != VoiceAgent::Velmarr) return fail(std::string(VELMARR_ONLY));
    auto health = system_local::service_health();
    if (!health) return fail("The local voice service is not running on this computer.");
    if (!health->listen_ready)
        return fail("The local voice service has no wake-word models loaded. Re-run scripts/voice/setup_voice_service.sh.");
    system_local::LocalRequest request;
    request.method = "POST";
    request.path = "/listen/start";
    auto reply = system_local::exchange(request);
    Result<system_local::LocalListenSession> session = fail(std::string(NOT_ANSWERED));
    if (reply && (reply->status < 200 || reply->status > 299))
        session = fail("The local voice service cannot listen for the wake word right now.");
    else if (reply) {
        session = system_local::parse_listen_session(reply->body);
        if (!session) session = fail("The local listening session could not be read.");
    }
    TRY(ensure_same_authority(state.root(), authority));
    return session;
}

Result<system_local::LocalListenFrameResult> push_voice_listen_frames(const VoiceListenFramesInput& input,
                                                                      VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    const auto authority = TRY(active_authority(state.root()));
    if (agent != VoiceAgent::Velmarr) return fail(std::string(VELMARR_ONLY));
    const std::string session_id = TRY(system_local::valid_session_id(input.session_id));
    const auto& pcm = input.pcm_bytes.bytes;
    if (pcm.empty() || pcm.size() > 65'536 || pcm.size() % 2 != 0)
        return fail("Audio frames must be 16-bit PCM of at most 64 KB.");
    system_local::LocalRequest request;
    request.method = "POST";
    request.path = "/listen/" + session_id + "/frames";
    request.body.assign(pcm.begin(), pcm.end());
    request.headers = {"Content-Type: audio/pcm", input.speaking ? "X-Speaking: 1" : "X-Speaking: 0"};
    request.timeout = std::chrono::seconds(120);
    auto reply = system_local::exchange(request);
    Result<system_local::LocalListenFrameResult> result = fail(std::string(NOT_ANSWERED));
    if (reply && reply->status == 404) result = fail("The listening session has ended.");
    else if (reply && (reply->status < 200 || reply->status > 299))
        result = fail("The local voice service could not process the audio.");
    else if (reply) {
        result = system_local::parse_listen_frames(reply->body);
        if (!result) result = fail("The listening events could not be read.");
    }
    TRY(ensure_same_authority(state.root(), authority));
    return result;
}

Result<void> stop_voice_listen(const VoiceListenStopInput& input, VoiceCommandState& state) {
    const VoiceAgent agent = TRY(resolve_agent(input.agent_id));
    const auto authority = TRY(active_authority(state.root()));
    if (agent != VoiceAgent::Velmarr) return fail(std::string(VELMARR_ONLY));
    const std::string session_id = TRY(system_local::valid_session_id(input.session_id));
    system_local::LocalRequest request;
    request.method = "POST";
    request.path = "/listen/" + session_id + "/stop";
    auto reply = system_local::exchange(request);
    Result<void> stopped;
    if (!reply) stopped = fail(std::string(NOT_ANSWERED));
    else if (reply->status < 200 || reply->status > 299) stopped = fail("The listening session could not be stopped.");
    TRY(ensure_same_authority(state.root(), authority));
    return stopped;
}

Result<std::vector<VoiceModelInfo>> list_voice_models(VoiceCommandState& state) {
    const auto authority = TRY(active_authority(state.root()));
    auto list = models::list(state.root());
    TRY(ensure_same_authority(state.root(), authority));
    return list;
}

Result<std::vector<VoiceModelInfo>> download_voice_model(const DownloadVoiceModelInput&, VoiceCommandState& state) {
    const auto authority = TRY(active_authority(state.root()));
    auto guard = TRY(state.model_lock().lock("Local voice-model update state is unavailable."));
    TRY(ensure_same_authority(state.root(), authority));
    return fail("Local STT is unavailable in this build; no model was downloaded.");
}

Result<std::vector<VoiceModelInfo>> delete_voice_model(const DeleteVoiceModelInput& input, VoiceCommandState& state) {
    const auto authority = TRY(active_authority(state.root()));
    auto guard = TRY(state.model_lock().lock("Local voice-model update state is unavailable."));
    TRY(ensure_same_authority(state.root(), authority));
    return models::remove(state.root(), input.model_id);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::optional_arg;
    using dispatcher::state;
    namespace lanes = dispatcher::lanes;
    dispatcher::CommandTable table;
    // Status, lists, speech, acknowledgements, transcription and the model
    // list wait on the local service or the disk but need no order; stop
    // never waits behind a session's frames.
    table.push_back(command<&read_voice_runtime_status>("read_voice_runtime_status", on_blocking_pool,
                                                        optional_arg<ReadVoiceRuntimeStatusInput>("input"),
                                                        state<VoiceCommandState>("state")));
    table.push_back(command<&list_elevenlabs_voices>("list_elevenlabs_voices", on_blocking_pool,
                                                     optional_arg<ReadVoiceRuntimeStatusInput>("input"),
                                                     state<VoiceCommandState>("state")));
    table.push_back(command<&synthesize_voice_audio>("synthesize_voice_audio", on_blocking_pool,
                                                     arg<VoiceSynthesisInput>("input"), state<VoiceCommandState>("state")));
    table.push_back(command<&synthesize_voice_audio_link>("synthesize_voice_audio_link", on_blocking_pool,
                                                          arg<VoiceSynthesisInput>("input"),
                                                          optional_arg<std::string>("audioPath"),
                                                          state<VoiceCommandState>("state"),
                                                          state<dispatcher::ByteHandoffs>("handoffs")));
    // Only a fresh random path in memory: answered on the main thread.
    table.push_back(command<&reserve_voice_audio_link>("reserve_voice_audio_link", state<dispatcher::ByteHandoffs>("handoffs")));
    table.push_back(command<&synthesize_voice_acknowledgement>("synthesize_voice_acknowledgement", on_blocking_pool,
                                                               arg<VoiceAcknowledgementInput>("input"),
                                                               state<VoiceCommandState>("state")));
    table.push_back(command<&transcribe_voice_audio>("transcribe_voice_audio", on_blocking_pool,
                                                     arg<VoiceAudioInput>("input"), state<VoiceCommandState>("state")));
    table.push_back(command<&list_voice_models>("list_voice_models", on_blocking_pool, state<VoiceCommandState>("state")));
    table.push_back(command<&stop_voice_listen>("stop_voice_listen", on_blocking_pool, arg<VoiceListenStopInput>("input"),
                                                state<VoiceCommandState>("state")));
    // Settings and model changes keep the order they were asked in.
    table.push_back(command<&update_voice_settings>("update_voice_settings", on_lane(lanes::VOICE_SETTINGS),
                                                    arg<UpdateVoiceSettingsInput>("input"),
                                                    state<VoiceCommandState>("state")));
    table.push_back(command<&download_voice_model>("download_voice_model", on_lane(lanes::VOICE_SETTINGS),
                                                   arg<DownloadVoiceModelInput>("input"), state<VoiceCommandState>("state")));
    table.push_back(command<&delete_voice_model>("delete_voice_model", on_lane(lanes::VOICE_SETTINGS),
                                                 arg<DeleteVoiceModelInput>("input"), state<VoiceCommandState>("state")));
    // A session's frames reach the service in the order they were recorded.
    table.push_back(command<&start_voice_listen>("start_voice_listen", on_lane(lanes::VOICE_LISTEN),
                                                 optional_arg<ReadVoiceRuntimeStatusInput>("input"),
                                                 state<VoiceCommandState>("state")));
    table.push_back(command<&push_voice_listen_frames>("push_voice_listen_frames", on_lane(lanes::VOICE_LISTEN),
                                                       arg<VoiceListenFramesInput>("input"),
                                                       state<VoiceCommandState>("state")));
    return table;
}

void from_json(const json::Value& v, ReadVoiceRuntimeStatusInput& out) { out = read_voice_input<ReadVoiceRuntimeStatusInput>(v); }
void from_json(const json::Value& v, UpdateVoiceSettingsInput& out) { out = read_voice_input<UpdateVoiceSettingsInput>(v); }
void from_json(const json::Value& v, VoiceSynthesisInput& out) { out = read_voice_input<VoiceSynthesisInput>(v); }
void from_json(const json::Value& v, VoiceAcknowledgementInput& out) { out = read_voice_input<VoiceAcknowledgementInput>(v); }
void from_json(const json::Value& v, VoiceAudioInput& out) { out = read_voice_input<VoiceAudioInput>(v); }
void from_json(const json::Value& v, VoiceListenFramesInput& out) { out = read_voice_input<VoiceListenFramesInput>(v); }
void from_json(const json::Value& v, VoiceListenStopInput& out) { out = read_voice_input<VoiceListenStopInput>(v); }
void from_json(const json::Value& v, DownloadVoiceModelInput& out) { out = read_voice_input<DownloadVoiceModelInput>(v); }
void from_json(const json::Value& v, DeleteVoiceModelInput& out) { out = read_voice_input<DeleteVoiceModelInput>(v); }
void to_json(json::Ordered& out, const VoiceRuntimeStatus& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const ElevenLabsVoiceInfo& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const VoiceAudioOutput& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const VoiceAudioLink& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const VoiceTranscript& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const VoiceModelInfo& value) { out = dispatcher::to_ordered(value); }

}  // namespace talix::voice

namespace talix::voice::system_local {
void to_json(json::Ordered& out, const LocalListenSession& value) { out = dispatcher::to_ordered(value); }
void to_json(json::Ordered& out, const LocalListenFrameResult& value) { out = dispatcher::to_ordered(value); }
}  // namespace talix::voice::system_local
