// The facts a conversation's messages gave the memory, and what becomes of
// them when the conversation shows another line of messages (an edit, a
// regenerate, another version chosen): a fact none of the shown messages
// states any more is retired, and one retired so comes back once a shown
// message states it again. The decision is pure; the memory store applies
// it as new revisions of the facts. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::memory::node {

inline constexpr std::string_view FACT_RETIRED_EVENT = "profile.fact.retired";
inline constexpr std::string_view FACT_RESTORED_EVENT = "profile.fact.restored";
// Why a fact was retired: the message it was taken from is no longer shown.
inline constexpr std::string_view SOURCE_NOT_SHOWN = "source_message_not_shown";
// Why it came back: a shown message states it again.
inline constexpr std::string_view SOURCE_SHOWN_AGAIN = "source_message_shown";

// A profile fact taken from a message of one of the agent's conversations.
struct LineFact {
    std::string memory_id;
    std::string key;
    std::string value;
    std::string conversation_id;
    std::string source_message_id;
    std::int64_t revision = 0;
    bool active = false;
    // Retired because its message left the line (not by the owner or
    // another rule), so the line may bring it back.
    bool retired_by_line = false;
    friend bool operator==(const LineFact&, const LineFact&) = default;
};

struct ShownUserMessage {
    std::string message_id;
    std::string text;
};

// One fact retired or brought back, fenced by the revision it was decided on.
struct LineChange {
    std::string memory_id;
    std::string conversation_id;
    std::int64_t expected_revision = 0;
    bool retire = false;
    friend bool operator==(const LineChange&, const LineChange&) = default;
};

// The changes of one conversation's facts for its shown line: `shown_ids`
// are its user messages on the line; `shown_texts` reads those messages,
// asked at most once and only when a fact's own message is not shown (a
// fact another shown message states stays, as its capture would find it).
[[nodiscard]] Result<std::vector<LineChange>> line_changes(
    const std::vector<LineFact>& facts, const std::set<std::string>& shown_ids,
    const std::function<Result<std::vector<ShownUserMessage>>()>& shown_texts);

}  // namespace talix::memory::node
