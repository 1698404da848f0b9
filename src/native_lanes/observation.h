// The zurirorer lane's observation of one unit of recorded work: the exact
// prompt built from the work's reduced state, the request, the fail-closed
// reading of the model's reply, and the run fenced by the lane's binding
// hash before and after the provider call. Stores nothing. Each operation
// blocks its calling thread (a dispatcher lane, never the window's thread);
// the account transition lock is held only while capturing and while
// checking the binding, never during the provider call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ruvek/types/provider_chat.h"
#include "zurirorer/work_snapshot.h"

namespace talix::ruvek::provider {
class RuvekProviderClient;
}

namespace talix::native_lanes {

inline constexpr std::string_view OBSERVATION_CONTRACT_BROKEN =
    "Zurirorer provider returned an observation that did not match the fail-closed JSON contract";
// Longest reply text the parser reads; a valid observation is far shorter.
inline constexpr std::size_t MAX_OBSERVATION_REPLY_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_OBSERVATION_SUMMARY_CHARACTERS = 400;

struct ZurirorerObservationDraft {
    std::string transition;
    std::string summary;
    std::string confidence;

    friend bool operator==(const ZurirorerObservationDraft&, const ZurirorerObservationDraft&) = default;
};

// Keys transition, summary, confidence.
void to_json(json::Ordered& out, const ZurirorerObservationDraft& draft);

// The eleven lines of the prompt, each ended by a line feed.
[[nodiscard]] std::string zurirorer_prompt(const zurirorer::WorkSnapshot& snapshot);
[[nodiscard]] ruvek::types::ProviderChatRequest zurirorer_chat_request(std::string_view model_id,
                                                                       const zurirorer::WorkSnapshot& snapshot);

// The draft when the whole reply (trimmed) is one JSON object keeping the
// contract; none otherwise.
[[nodiscard]] std::optional<ZurirorerObservationDraft> parse_zurirorer_observation(std::string_view reply);

struct ObservationContext {
    std::filesystem::path root;
    accounts::authority::ActiveAccountAuthority authority;
    std::string expected_hash;
};

using BindingCheck = std::function<Result<void>()>;

// Checks the binding, sends once, checks again, then parses.
[[nodiscard]] Result<ZurirorerObservationDraft> complete_checked_zurirorer_observation(
    ruvek::provider::RuvekProviderClient& client, std::string_view model_id, const zurirorer::WorkSnapshot& snapshot,
    const ObservationContext& context, const BindingCheck& binding_check);

[[nodiscard]] Result<std::string> read_zurirorer_observation_prompt(std::string_view work_id);
[[nodiscard]] Result<ZurirorerObservationDraft> run_zurirorer_observation(std::string_view work_id);

}  // namespace talix::native_lanes
