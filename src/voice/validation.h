// The checks every voice path applies to what it is given: a recording's
// type and size, a chosen premium voice name, and the text to be read aloud
// (a screen for credentials, size limits and markdown reduced to plain
// sentences). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::voice::validation {

inline constexpr std::uint64_t MIN_RECORDING_BYTES = 128;
inline constexpr std::uint64_t MAX_RECORDING_BYTES = 12'582'912;
inline constexpr std::size_t MAX_VOICE_NAME_CHARACTERS = 120;
inline constexpr std::size_t MAX_READ_ALOUD_CHARACTERS = 16'000;
inline constexpr std::size_t MAX_SPOKEN_CHARACTERS = 8'000;

// The part before the first ";", trimmed, letter case kept. Never fails.
std::string normalized_mime(std::string_view declared);
// The file extension of an accepted recording type ("webm", "wav", ...).
[[nodiscard]] Result<std::string> audio_extension(std::string_view declared);
// The type first, whatever the size, then 128 to 12,582,912 bytes.
[[nodiscard]] Result<std::string> validate_audio(std::string_view declared, std::uint64_t length);
// The trimmed name: not empty, at most 120 characters, no control characters.
[[nodiscard]] Result<std::string> validate_voice_name(std::string_view name);
// The plain text to speak for a markdown reply, or the refusal sentence.
[[nodiscard]] Result<std::string> sanitize_spoken_text(std::string_view text);

}  // namespace talix::voice::validation
