#include "velmarr/state/conversation.h"

#include <algorithm>

#include "base/unicode.h"

namespace talix::velmarr {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const VelmarrTranscriptPage*) {
    using P = VelmarrTranscriptPage;
    static constexpr FieldRow FIELDS[] = {
        field<&P::events>("events", Presence::required),
        field<&P::has_earlier>("hasEarlier", Presence::required),
        field<&P::active_context_start_seq>("activeContextStartSeq", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"VelmarrTranscriptPage", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VelmarrConversationEvent*) {
    using E = VelmarrConversationEvent;
    static constexpr FieldRow FIELDS[] = {
        field<&E::conversation_id>("conversationId", Presence::required),
        field<&E::type>("type", Presence::required),
        field<&E::delta>("delta", Presence::omitted_when_absent),
        field<&E::message>("message", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"VelmarrConversationEvent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

std::optional<std::uint64_t> seq_of(const json::Value& event) { return event_seq(event); }

const std::string* text_member(const json::Value& event, const char* key) {
    if (!event.is_object()) return nullptr;
    const auto found = event.find(key);
    if (found == event.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

std::size_t event_replay_start(const std::vector<json::Value>& events, std::uint64_t after_seq) {
    if (after_seq == 0 || events.empty()) return events.size() > EVENT_PAGE_SIZE ? events.size() - EVENT_PAGE_SIZE : 0;
    const auto first = std::partition_point(events.begin(), events.end(), [&](const json::Value& event) {
        const auto seq = seq_of(event);
        return !(seq && *seq > after_seq);
    });
    return static_cast<std::size_t>(first - events.begin());
}

std::vector<CompletedTranscriptTurn> completed_transcript_turns(const std::vector<json::Value>& events,
                                                                const std::vector<std::string>& left_out) {
    std::vector<CompletedTranscriptTurn> turns;
    std::optional<std::string> user;
    std::optional<std::string> assistant;
    // The pending user message's seq (valid while has_seq).
    std::uint64_t seq = 0;
    bool has_seq = false;
    bool leave_out = false;
    for (const auto& event : events) {
        const std::string* kind = text_member(event, "kind");
        if (kind == nullptr) continue;
        if (*kind == "user_message") {
            const std::string* request = text_member(event, "requestId");
            leave_out = request != nullptr && std::find(left_out.begin(), left_out.end(), *request) != left_out.end();
            const auto stamped = seq_of(event);
            has_seq = stamped.has_value();
            seq = stamped.value_or(0);
            user.reset();
            if (const std::string* text = text_member(event, "text"); text != nullptr && !leave_out) {
                const auto trimmed = unicode::trim_whitespace(*text);
                if (!trimmed.empty()) user = std::string(trimmed);
            }
            assistant.reset();
        } else if (*kind == "assistant_text") {
            if (!user) continue;
            if (const auto streaming = event.find("streaming"); streaming != event.end() && streaming->is_boolean() &&
                                                                streaming->get<bool>()) {
                continue;
            }
            if (const std::string* text = text_member(event, "text")) {
                const auto trimmed = unicode::trim_whitespace(*text);
                if (!trimmed.empty()) assistant = std::string(trimmed);
            }
        } else if (*kind == "turn_done") {
            const std::string* outcome = text_member(event, "outcome");
            if (outcome != nullptr && *outcome == "ok" && !leave_out && has_seq && user && assistant) {
                turns.push_back(CompletedTranscriptTurn{
                    .text = "- turn (user): " + *user + "\n- turn (velmarr): " + *assistant, .seq = seq});
            }
            user.reset();
            assistant.reset();
            has_seq = false;
            leave_out = false;
        }
    }
    return turns;
}

namespace {

// The last `limit` completed turns, oldest first, and whether an earlier one
// exists, found from the end: the pairing state starts afresh after every
// "turn_done", so each "ok" one pairs with the last user message since the
// turn_done before it and the last complete answer after that message. A
// page or a new turn thus reads only the tail of a long session.
struct RecentTurns {
    std::vector<CompletedTranscriptTurn> turns;
    bool earlier = false;
};

RecentTurns recent_completed_turns(const std::vector<json::Value>& events, const std::vector<std::string>& left_out,
                                   std::size_t limit) {
    RecentTurns out;
    const auto kind_is = [&](std::size_t i, std::string_view kind) {
        const std::string* text = text_member(events[i], "kind");
        return text != nullptr && *text == kind;
    };
    std::size_t i = events.size();
    while (i > 0) {
        --i;
        if (!kind_is(i, "turn_done")) continue;
        const std::string* outcome = text_member(events[i], "outcome");
        const bool ok = outcome != nullptr && *outcome == "ok";
        // Walk back to this turn's last user message or the turn before.
        const std::string* answer = nullptr;
        std::size_t j = i;
        while (j > 0) {
            --j;
            if (kind_is(j, "turn_done")) {
                ++j;  // the next pass starts at that turn_done
                break;
            }
            if (kind_is(j, "user_message")) {
                const std::string* request = text_member(events[j], "requestId");
                const bool leave_out =
                    request != nullptr && std::find(left_out.begin(), left_out.end(), *request) != left_out.end();
                const auto seq = seq_of(events[j]);
                const std::string* user = text_member(events[j], "text");
                const auto user_text = user != nullptr ? unicode::trim_whitespace(*user) : std::string_view();
                if (ok && !leave_out && seq && !user_text.empty() && answer != nullptr) {
                    if (out.turns.size() == limit) {
                        out.earlier = true;
                        std::reverse(out.turns.begin(), out.turns.end());
                        return out;
                    }
                    out.turns.push_back(CompletedTranscriptTurn{
                        .text = "- turn (user): " + std::string(user_text) + "\n- turn (velmarr): " +
                                std::string(unicode::trim_whitespace(*answer)),
                        .seq = *seq});
                }
                break;
            }
            if (answer == nullptr && kind_is(j, "assistant_text")) {
                const auto streaming = events[j].find("streaming");
                if (streaming != events[j].end() && streaming->is_boolean() && streaming->get<bool>()) continue;
                const std::string* text = text_member(events[j], "text");
                if (text != nullptr && !unicode::trim_whitespace(*text).empty()) answer = text;
            }
        }
        i = j;
    }
    std::reverse(out.turns.begin(), out.turns.end());
    return out;
}

}  // namespace

std::optional<std::uint64_t> active_context_start_seq(const SessionRecord& record) {
    constexpr std::size_t KEPT_TURNS = 4;
    constexpr std::size_t CHARACTER_BUDGET = 8000;
    const auto recent = recent_completed_turns(record.events, {}, KEPT_TURNS);
    const auto& turns = recent.turns;
    if (turns.empty()) return std::nullopt;
    std::size_t total = 2 * (turns.size() - 1);
    for (const auto& turn : turns) total += unicode::scalar_count(turn.text);
    if (recent.earlier || total > CHARACTER_BUDGET) return turns.front().seq;
    return std::nullopt;
}

std::string continuity_prompt_excluding_requests(const SessionRecord& record,
                                                 const std::vector<std::string>& left_out_request_ids) {
    const auto recent = recent_completed_turns(record.events, left_out_request_ids, 4);
    std::string out;
    for (std::size_t i = 0; i < recent.turns.size(); ++i) {
        if (i > 0) out.append("\n\n");
        out.append(recent.turns[i].text);
    }
    return out;
}

Result<std::vector<json::Value>> events_after(const VelmarrStore& store, std::string_view owner,
                                              std::string_view session_id, std::uint64_t after_seq) {
    const SessionRecord* record = TRY(owned_session(store, session_id, owner));
    std::vector<json::Value> out;
    const auto& events = record->events;
    for (std::size_t i = event_replay_start(events, after_seq); i < events.size(); ++i) {
        const auto seq = seq_of(events[i]);
        if (seq && *seq > after_seq) out.push_back(events[i]);
    }
    return out;
}

Result<VelmarrTranscriptPage> transcript_page_before(const VelmarrStore& store, std::string_view owner,
                                                     std::string_view session_id,
                                                     std::optional<std::uint64_t> before_seq) {
    const SessionRecord* record = TRY(owned_session(store, session_id, owner));
    const auto& events = record->events;
    std::size_t end = events.size();
    if (before_seq) {
        end = static_cast<std::size_t>(
            std::partition_point(events.begin(), events.end(),
                                 [&](const json::Value& event) { return seq_of(event).value_or(0) < *before_seq; }) -
            events.begin());
    }
    const std::size_t start = end > EVENT_PAGE_SIZE ? end - EVENT_PAGE_SIZE : 0;
    VelmarrTranscriptPage page;
    page.events.assign(events.begin() + static_cast<std::ptrdiff_t>(start),
                       events.begin() + static_cast<std::ptrdiff_t>(end));
    page.has_earlier = start > 0;
    page.active_context_start_seq = active_context_start_seq(*record);
    return page;
}

std::string native_parser_delta(std::string& emitted, std::string_view full_text) {
    std::string delta = full_text.starts_with(emitted) ? std::string(full_text.substr(emitted.size()))
                                                       : std::string(full_text);
    emitted.assign(full_text);
    return delta;
}

}  // namespace talix::velmarr
