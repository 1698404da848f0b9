// Reading a session's conversation: the events after a poller's cursor, the
// transcript page before a pager's cursor (both found by binary search on the
// ascending `seq`, at most 200 events copied for a first poll or a page), the
// completed user/assistant turns, where the active prompt context starts and
// the continuity text a new turn carries. Also the payload of native-turn
// progress events. Pure functions over records; the store steps run under
// the frame's locks (frame.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::size_t EVENT_PAGE_SIZE = 200;

struct VelmarrTranscriptPage {
    std::vector<json::Value> events{};
    bool has_earlier = false;
    std::optional<std::uint64_t> active_context_start_seq;  // left out while absent
    friend bool operator==(const VelmarrTranscriptPage&, const VelmarrTranscriptPage&) = default;
};

// The payload of "velmarr://conversation".
struct VelmarrConversationEvent {
    std::string conversation_id;
    std::string type;  // "started", "delta", "finished", "error"
    std::optional<std::string> delta{};
    std::optional<std::string> message{};
    friend bool operator==(const VelmarrConversationEvent&, const VelmarrConversationEvent&) = default;
};

const dispatcher::RecordTable& record_table(const VelmarrTranscriptPage*);
const dispatcher::RecordTable& record_table(const VelmarrConversationEvent*);

// One completed exchange: "- turn (user): <user>\n- turn (velmarr): <answer>"
// and the seq of its user message.
struct CompletedTranscriptTurn {
    std::string text;
    std::uint64_t seq = 0;
    friend bool operator==(const CompletedTranscriptTurn&, const CompletedTranscriptTurn&) = default;
};

// The index replay starts from: the last 200 events for cursor 0 (or no
// events), else the first event whose seq is above the cursor.
[[nodiscard]] std::size_t event_replay_start(const std::vector<json::Value>& events, std::uint64_t after_seq);

[[nodiscard]] std::vector<CompletedTranscriptTurn> completed_transcript_turns(
    const std::vector<json::Value>& events, const std::vector<std::string>& left_out_request_ids);

// The seq where the active prompt context starts: that of the oldest of the
// last four completed turns when there are more than four or their texts
// joined by blank lines exceed 8000 characters.
[[nodiscard]] std::optional<std::uint64_t> active_context_start_seq(const SessionRecord& record);

// The last four completed turns (leaving out the given requests), oldest
// first, joined by blank lines.
[[nodiscard]] std::string continuity_prompt_excluding_requests(const SessionRecord& record,
                                                               const std::vector<std::string>& left_out_request_ids);

// The store-step bodies of the two read commands, for the account `owner`.
[[nodiscard]] Result<std::vector<json::Value>> events_after(const VelmarrStore& store, std::string_view owner,
                                                            std::string_view session_id, std::uint64_t after_seq);
[[nodiscard]] Result<VelmarrTranscriptPage> transcript_page_before(const VelmarrStore& store, std::string_view owner,
                                                                   std::string_view session_id,
                                                                   std::optional<std::uint64_t> before_seq);

// The delta to emit when a native turn's full text becomes `full_text`: the
// added part when it extends what was emitted, else all of it. Updates
// `emitted`. Empty: nothing to emit.
[[nodiscard]] std::string native_parser_delta(std::string& emitted, std::string_view full_text);

}  // namespace talix::velmarr
