// The voice commands of the interface and their declarative table. Each
// command resolves the agent, fences its work with the account authority and
// answers with the records of voice/types.h (listening records pass through
// as the local service gave them). Command functions run on the lanes their
// table names; any thread.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "voice/agent.h"
#include "voice/command_state.h"
#include "voice/system_local.h"
#include "voice/types.h"

namespace talix::dispatcher {
class ByteHandoffs;
}

namespace talix::voice {

[[nodiscard]] Result<VoiceRuntimeStatus> read_status(VoiceCommandState& state, VoiceAgent agent);
std::string compose_route_message(const routing::VoiceRoutes& routes);

Result<VoiceRuntimeStatus> read_voice_runtime_status(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                     VoiceCommandState& state);
Result<VoiceRuntimeStatus> update_voice_settings(const UpdateVoiceSettingsInput& input, VoiceCommandState& state);
Result<std::vector<ElevenLabsVoiceInfo>> list_elevenlabs_voices(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                                VoiceCommandState& state);
Result<VoiceAudioOutput> synthesize_voice_audio(const VoiceSynthesisInput& input, VoiceCommandState& state);
// A path for read-aloud audio not made yet: the page points its media
// element at it at once, and the request waits for synthesize_voice_audio_link
// given the same `audioPath`.
std::string reserve_voice_audio_link(dispatcher::ByteHandoffs& handoffs);
// synthesize_voice_audio, with the audio left under the reserved
// `audio_path` (or a fresh path when none, or when it went) instead of in the
// answer. A refusal gives the reservation up.
Result<VoiceAudioLink> synthesize_voice_audio_link(const VoiceSynthesisInput& input,
                                                   const std::optional<std::string>& audio_path,
                                                   VoiceCommandState& state, dispatcher::ByteHandoffs& handoffs);
Result<VoiceAudioOutput> synthesize_voice_acknowledgement(const VoiceAcknowledgementInput& input,
                                                          VoiceCommandState& state);
Result<VoiceTranscript> transcribe_voice_audio(const VoiceAudioInput& input, VoiceCommandState& state);
Result<system_local::LocalListenSession> start_voice_listen(const std::optional<ReadVoiceRuntimeStatusInput>& input,
                                                            VoiceCommandState& state);
Result<system_local::LocalListenFrameResult> push_voice_listen_frames(const VoiceListenFramesInput& input,
                                                                      VoiceCommandState& state);
Result<void> stop_voice_listen(const VoiceListenStopInput& input, VoiceCommandState& state);
Result<std::vector<VoiceModelInfo>> list_voice_models(VoiceCommandState& state);
Result<std::vector<VoiceModelInfo>> download_voice_model(const DownloadVoiceModelInput& input,
                                                         VoiceCommandState& state);
Result<std::vector<VoiceModelInfo>> delete_voice_model(const DeleteVoiceModelInput& input, VoiceCommandState& state);

// Local recognition of one WAV recording (Velmarr only: the flag).
[[nodiscard]] Result<VoiceTranscript> transcribe_locally(bool local_recognition, std::string wav);

dispatcher::CommandTable command_table();

// nlohmann conversions the dispatcher uses for arguments and replies.
void from_json(const json::Value& v, ReadVoiceRuntimeStatusInput& out);
void from_json(const json::Value& v, UpdateVoiceSettingsInput& out);
void from_json(const json::Value& v, VoiceSynthesisInput& out);
void from_json(const json::Value& v, VoiceAcknowledgementInput& out);
void from_json(const json::Value& v, VoiceAudioInput& out);
void from_json(const json::Value& v, VoiceListenFramesInput& out);
void from_json(const json::Value& v, VoiceListenStopInput& out);
void from_json(const json::Value& v, DownloadVoiceModelInput& out);
void from_json(const json::Value& v, DeleteVoiceModelInput& out);
void to_json(json::Ordered& out, const VoiceRuntimeStatus& value);
void to_json(json::Ordered& out, const ElevenLabsVoiceInfo& value);
void to_json(json::Ordered& out, const VoiceAudioOutput& value);
void to_json(json::Ordered& out, const VoiceAudioLink& value);
void to_json(json::Ordered& out, const VoiceTranscript& value);
void to_json(json::Ordered& out, const VoiceModelInfo& value);

}  // namespace talix::voice

namespace talix::voice::system_local {
void to_json(json::Ordered& out, const LocalListenSession& value);
void to_json(json::Ordered& out, const LocalListenFrameResult& value);
}  // namespace talix::voice::system_local
