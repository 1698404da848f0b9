#include "runtime_permissions/commands/request_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <mutex>

#include "crypto/uuid.h"
#include "runtime_permissions/confirmation.h"

namespace talix::runtime_permissions::commands {
namespace {

struct Card {
    std::string id;
    std::string received_at;
    std::string who_asked;
    json::Ordered result;
    std::optional<std::string> confirmation_id;
    ConfirmationState state = ConfirmationState::none;
};

struct Log {
    std::mutex mutex;
    std::deque<Card> cards;  // newest first
};

Log& log() {
    static Log instance;
    return instance;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string_view state_text(ConfirmationState state) {
    switch (state) {
        case ConfirmationState::pending: return "pending";
        case ConfirmationState::confirmed: return "confirmed";
        case ConfirmationState::declined: return "declined";
        case ConfirmationState::none: break;
    }
    return "none";
}

}  // namespace

std::string log_permission_request(std::string_view who_asked, json::Ordered result,
                                   std::optional<std::string> confirmation_id) {
    Card card{crypto::Uuid::random_v4().hyphenated(), utc_now(), std::string(who_asked), std::move(result),
              std::move(confirmation_id), ConfirmationState::none};
    if (card.confirmation_id) card.state = ConfirmationState::pending;
    std::string id = card.id;
    std::lock_guard lock(log().mutex);
    log().cards.push_front(std::move(card));
    while (log().cards.size() > REQUEST_LOG_LIMIT) log().cards.pop_back();
    return id;
}

bool settle_permission_confirmation(std::string_view confirmation_id, ConfirmationState state,
                                    std::optional<json::Ordered> result) {
    std::lock_guard lock(log().mutex);
    for (Card& card : log().cards) {
        if (card.confirmation_id != confirmation_id || card.state != ConfirmationState::pending) continue;
        card.state = state;
        if (result) card.result = std::move(*result);
        return true;
    }
    return false;
}

json::Ordered permission_requests_json(std::chrono::steady_clock::time_point now) {
    // Read the confirmations first: their table's mutex is a leaf too, and
    // neither is held while taking the other.
    const auto pending = pending_permission_confirmations(now);
    json::Ordered cards = json::Ordered::array();
    std::lock_guard lock(log().mutex);
    for (const Card& card : log().cards) {
        json::Ordered out = json::Ordered::object();
        out["id"] = card.id;
        out["receivedAt"] = card.received_at;
        out["whoAsked"] = card.who_asked;
        out["result"] = card.result;
        if (!card.confirmation_id) {
            out["confirmation"] = nullptr;
        } else {
            json::Ordered confirmation = json::Ordered::object();
            confirmation["id"] = *card.confirmation_id;
            std::string state(state_text(card.state));
            std::int64_t seconds = 0;
            if (card.state == ConfirmationState::pending) {
                const auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
                    return p.id == *card.confirmation_id;
                });
                if (it == pending.end()) {
                    state = "expired";
                } else {
                    seconds = std::chrono::ceil<std::chrono::seconds>(it->expires - now).count();
                }
            }
            confirmation["state"] = state;
            confirmation["expiresInSeconds"] = seconds;
            out["confirmation"] = std::move(confirmation);
        }
        cards.push_back(std::move(out));
    }
    json::Ordered answer = json::Ordered::object();
    answer["requests"] = std::move(cards);
    return answer;
}

void clear_permission_request_log() {
    std::lock_guard lock(log().mutex);
    log().cards.clear();
}

}  // namespace talix::runtime_permissions::commands
