// The client of the remote classifier Pel: one HTTPS POST per ask to
// "<TALIX_PEL_URL>/v1/systemone" with the bearer key, 800 ms in all, a fresh
// client each time, no retry. Every request made is logged as one Call,
// failed ones included; callers get the record only when the service
// answered. Plain functions without state; any thread (an ask blocks its
// caller for at most the time-out plus one append).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "reflex/reflex.h"

namespace talix::reflex {

// Origin of the Pel service (scheme and host, no path); HTTPS only: the
// bearer key never travels in clear, not even to this computer.
inline constexpr const char* PEL_URL_VARIABLE = "TALIX_PEL_URL";
// An extra CA (PEM file) trusted for the Pel service beside the system roots.
inline constexpr const char* PEL_CA_FILE_VARIABLE = "TALIX_PEL_CA_FILE";
inline constexpr std::chrono::milliseconds ASK_TIMEOUT{800};
inline constexpr std::string_view SETTINGS_TEST_PURPOSE = "settings_test";

json::Value noul(std::string_view instructions, std::string_view true_text, std::string_view false_text);
json::Value choice(std::string_view instructions, json::Value criteria);

struct ShadowRequest {
    std::string old_verdict;
    std::function<std::string(const Call&)> candidate;
};

// The record of the request made (answers null and error set when it
// failed); none when no request was made or the record was not appended.
std::optional<Call> ask_inner(const std::filesystem::path& root, const json::Value& state,
                              const json::Value& questions, std::string_view purpose,
                              const std::optional<ShadowRequest>& shadow);

// The record only when the service answered.
std::optional<Call> ask(const json::Value& state, const json::Value& questions, std::string_view purpose);
std::optional<Call> ask_shadow(const json::Value& state, const json::Value& questions, std::string_view purpose,
                               std::string old_verdict, std::function<std::string(const Call&)> candidate);

// The settings screen's test call; runs also while the gates are disabled.
[[nodiscard]] Result<std::optional<Call>> reflex_test();

}  // namespace talix::reflex
