// The voice front end's quick reactions: the intent of a transcript, chosen
// by the built-in model from six fixed labels, and an acknowledgement phrase
// for an intent from the closed built-in set whose audio is rendered ahead.
// Classification and warming block the calling thread on the local engine;
// everything else is pure. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::ruvek::reflex {

inline constexpr std::array<std::string_view, 6> INTENT_LABELS = {"question", "command", "smalltalk",
                                                                  "stop",     "repeat",  "unclear"};
inline constexpr std::uint32_t SUPPORTED_SET_VERSION = 1;

extern const std::string_view INTENT_PROMPT;
// The twelve (transcript, label) examples of the classifier prompt.
std::vector<std::pair<std::string, std::string>> reflex_shots();

struct ReflexIntent {
    std::string intent;
    std::vector<std::string> labels;
    std::uint64_t elapsed_ms = 0;
    std::string model_id;
};

struct AcknowledgementPhrase {
    std::string id;
    std::string text;
    std::vector<std::string> intents;
};

struct AcknowledgementSet {
    std::uint64_t schema_version = 0;
    std::string voice;
    std::vector<std::string> intents;
    std::vector<AcknowledgementPhrase> phrases;
};

struct ReflexAcknowledgement {
    std::string intent;
    std::string phrase_id;
    std::string text;
    std::string audio_name;
};

// The built-in set document, as compiled into the program.
extern const std::string_view BUILT_IN_SET_DOCUMENT;

[[nodiscard]] Result<ReflexIntent> classify_intent(const std::filesystem::path& root, std::string_view transcript);
[[nodiscard]] Result<void> warm(const std::filesystem::path& root);

// Reads and checks a set document; `set()` does so for the built-in one, on
// every call.
[[nodiscard]] Result<AcknowledgementSet> read_set(std::string_view document);
[[nodiscard]] Result<AcknowledgementSet> set();

// The next phrase for the intent, rotating through its phrases with one
// process-wide counter shared by all intents.
[[nodiscard]] Result<ReflexAcknowledgement> acknowledge(std::string_view intent);

std::string to_json(const ReflexIntent& value);
std::string to_json(const ReflexAcknowledgement& value);
std::string to_json(const AcknowledgementSet& value);

}  // namespace talix::ruvek::reflex
