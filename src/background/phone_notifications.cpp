#include "background/phone_notifications.h"

#include <algorithm>
#include <deque>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"
#include "common/sensitive_content.h"
#include "crypto/sha256.h"
#include "ondova/ledger/records.h"

namespace talix::background {

namespace {

struct TransitionRow {
    ZurirorerTransition transition;
    std::string_view json;
    std::string_view label;
};

constexpr TransitionRow TRANSITIONS[] = {
    {ZurirorerTransition::blocked, "blocked", "Blocked"},
    {ZurirorerTransition::waiting_on_you, "waitingOnYou", "Waiting on you"},
    {ZurirorerTransition::verified_done, "verifiedDone", "Verified done"},
    {ZurirorerTransition::evidence_rejected, "evidenceRejected", "Verification rejected"},
    {ZurirorerTransition::terminal, "terminal", "Finished"},
    {ZurirorerTransition::observation_lost, "observationLost", "Observation lost"},
};

const TransitionRow& transition_row(ZurirorerTransition transition) {
    for (const auto& row : TRANSITIONS)
        if (row.transition == transition) return row;
    return TRANSITIONS[4];
}

// The pending work signals, oldest first, one per work identity.
Poisonable<std::deque<ZurirorerSignal>>& pending_signals() {
    static Poisonable<std::deque<ZurirorerSignal>> pending;
    return pending;
}

// A string member of an object, or none.
const std::string* string_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

bool text_member_is(const json::Value& object, std::string_view key, std::string_view wanted) {
    const std::string* text = string_member(object, key);
    return text != nullptr && *text == wanted;
}

// Which transition a work body stands for, and the body field shown.
struct BodyRule {
    ZurirorerTransition transition;
    std::string_view text_field;
};

std::optional<BodyRule> work_body_rule(const json::Value& data, const json::Value& body) {
    const std::string* type = string_member(body, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "evidence_verdict") {
        if (!text_member_is(data, "authorityKind", "independent_verifier")) return std::nullopt;
        if (text_member_is(body, "verdict", "verified")) return BodyRule{ZurirorerTransition::verified_done, "summary"};
        if (text_member_is(body, "verdict", "rejected"))
            return BodyRule{ZurirorerTransition::evidence_rejected, "summary"};
        return std::nullopt;
    }
    if (*type == "observation_lost") return BodyRule{ZurirorerTransition::observation_lost, "detail"};
    if (*type == "terminal_reported") return BodyRule{ZurirorerTransition::terminal, "summary"};
    if (*type == "lifecycle_observed") {
        const std::string* state = string_member(body, "state");
        if (state == nullptr) return std::nullopt;
        if (*state == "failed" || *state == "succeeded" || *state == "cancelled")
            return BodyRule{ZurirorerTransition::terminal, "detail"};
        if (*state == "blocked") return BodyRule{ZurirorerTransition::blocked, "detail"};
        if (*state == "waiting") return BodyRule{ZurirorerTransition::waiting_on_you, "detail"};
        return std::nullopt;
    }
    if (*type == "interrupt_acknowledged") {
        const auto cancelled = body.find("cancelled");
        if (cancelled != body.end() && cancelled->is_boolean() && cancelled->get<bool>())
            return BodyRule{ZurirorerTransition::terminal, "detail"};
    }
    return std::nullopt;
}

std::string work_preview(ZurirorerTransition transition, const json::Value& body, std::string_view field) {
    const std::string label(transition_label(transition));
    const std::string* raw = string_member(body, field);
    const std::string_view text = raw != nullptr ? unicode::trim_whitespace(*raw) : std::string_view();
    if (text.empty()) return label + ".";
    if (sensitive_content::contains_sensitive_content(text)) return label + ". Details hidden.";
    return label + ". " + safe_notification_preview(text);
}

std::optional<ContinuityNotificationSignal> message_signal(const json::Value& data) {
    const std::string* conversation = string_member(data, "conversationId");
    if (conversation == nullptr) return std::nullopt;
    const std::string_view id = unicode::trim_whitespace(*conversation);
    if (id.empty()) return std::nullopt;
    std::string preview;
    if (const std::string* text = string_member(data, "text"))
        preview = safe_notification_preview(*text);
    else if (const std::string* content = string_member(data, "content"))
        preview = safe_notification_preview(*content);
    else
        preview = safe_notification_preview(EMPTY_PREVIEW);
    return MessageSignal{compact_identity("conversation", id), std::move(preview)};
}

std::optional<ContinuityNotificationSignal> work_signal(const json::Value& data) {
    const std::string* work = string_member(data, "workRef");
    if (work == nullptr) return std::nullopt;
    const std::string_view id = unicode::trim_whitespace(*work);
    if (id.empty()) return std::nullopt;
    const auto body = data.find("body");
    if (body == data.end() || !body->is_object()) return std::nullopt;
    const auto rule = work_body_rule(data, *body);
    if (!rule) return std::nullopt;
    return ZurirorerSignal{compact_identity("work", id), work_preview(rule->transition, *body, rule->text_field),
                           rule->transition};
}

void queue_into(std::deque<ZurirorerSignal>& list, const ZurirorerSignal& signal) {
    std::erase_if(list, [&](const ZurirorerSignal& s) { return s.work_identity == signal.work_identity; });
    list.push_back(signal);
}

}  // namespace

std::string_view transition_json(ZurirorerTransition transition) { return transition_row(transition).json; }
std::string_view transition_label(ZurirorerTransition transition) { return transition_row(transition).label; }

std::optional<ContinuityNotificationSignal> notification_signal(const ondova::ledger::ContinuityEventEnvelope& envelope) {
    if (envelope.tombstone) return std::nullopt;
    const auto& payload = envelope.payload;
    if (!payload.data.is_object()) return std::nullopt;
    if (payload.domain == "conversations.messages" && payload.event_type == "message.created")
        return message_signal(payload.data);
    if (payload.domain == "zurirorer.work" && payload.event_type == "work.event.appended")
        return work_signal(payload.data);
    return std::nullopt;
}

std::string compact_identity(std::string_view prefix, std::string_view value) {
    return std::string(prefix) + " " + crypto::sha256_hex(value).substr(0, 8);
}

std::string safe_notification_preview(std::string_view text) {
    if (sensitive_content::contains_sensitive_content(text)) return std::string(SENSITIVE_PREVIEW);
    std::string collapsed;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        if (const std::size_t space = unicode::white_space_length_at(text, pos); space > 0) {
            pending_space = !collapsed.empty();
            pos += space;
            continue;
        }
        if (pending_space) collapsed.push_back(' ');
        pending_space = false;
        collapsed.push_back(text[pos++]);
    }
    if (collapsed.empty()) return std::string(EMPTY_PREVIEW);
    if (unicode::scalar_count(collapsed) <= PREVIEW_CHARACTERS) return collapsed;
    return std::string(unicode::first_scalars(collapsed, PREVIEW_CHARACTERS)) + "...";
}

void queue_zurirorer_signals(const std::vector<ZurirorerSignal>& signals) {
    std::deque<ZurirorerSignal> batch;
    for (const auto& signal : signals) queue_into(batch, signal);
    (void)pending_signals().with_locked("pending work signals are unavailable", [&](std::deque<ZurirorerSignal>& list) {
        for (const auto& signal : batch) queue_into(list, signal);
        while (list.size() > PENDING_ZURIRORER_LIMIT) list.pop_front();
    });
}

json::Value messages_updated_payload(std::string_view reason) {
    std::deque<ZurirorerSignal> taken =
        pending_signals().with_locked_ignoring_poison([](std::deque<ZurirorerSignal>& list) {
            return std::exchange(list, {});
        });
    // json::Value keeps its keys sorted byte-wise, and so does the text the
    // interface receives; the work signals' keys come out sorted as well.
    json::Value payload = json::Value::object();
    if (!taken.empty()) {
        json::Value entries = json::Value::array();
        for (const auto& signal : taken)
            entries.push_back({{"workIdentity", signal.work_identity},
                               {"transition", std::string(transition_json(signal.transition))},
                               {"preview", signal.preview}});
        payload["zurirorer"] = std::move(entries);
    }
    payload["reason"] = std::string(reason);
    return payload;
}

std::string notification_markup_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace talix::background
