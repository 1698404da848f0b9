#include "account_transfer/service/envelope.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/secret.h"

namespace talix::account_transfer::service {
namespace {

struct Explanation {
    std::string_view code;
    std::string_view sentence;
};

constexpr std::string_view SESSION_INVALID = "The account session is not valid; sign in again.";
constexpr std::string_view UNEXPECTED_STATE = "The transfer is not in the expected state; check its status.";
constexpr std::string_view MALFORMED = "The service rejected the request as malformed.";

constexpr Explanation EXPLANATIONS[] = {
    {"rate_limited", "Too many attempts; wait a few minutes and retry."},
    {"transfer_expired", "The transfer expired; start a new one."},
    {"transfer_not_found", "The transfer was not found."},
    {"mobile_auth_required", SESSION_INVALID},
    {"expired_mobile_token", SESSION_INVALID},
    {"invalid_mobile_session", SESSION_INVALID},
    {"transfer_not_pending", UNEXPECTED_STATE},
    {"transfer_not_confirmed", UNEXPECTED_STATE},
    {"transfer_state_changed", UNEXPECTED_STATE},
    {"invalid_receipt_hash", MALFORMED},
    {"invalid_transfer_request", MALFORMED},
    {"transfer_same_account", "The source and destination are the same account."},
    {"transfer_pending_limit", "This account already has 3 pending transfers; cancel or wait for one to expire."},
    {"transfer_wrong_account", "This account is not a party to that transfer."},
    {"transfer_device_mismatch", "Both accounts must sign in on this desktop."},
    {"transfer_preview_mismatch", "The data changed since prepare; run prepare again."},
    {"invalid_transfer_approval", "The approval was refused by the service."},
    {"transfer_destination_mismatch", "The signed-in destination does not match the one named at prepare."},
    {"transfer_reauthentication_failed", "The password was not accepted."},
    {"transfer_owner_account_restricted", "That account cannot be used for a transfer."},
};

const json::Value* at_pointer(const json::Value& body, std::string_view pointer) {
    const json::Value* at = &body;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const auto end = pointer.find('/');
        const std::string key(pointer.substr(0, end));
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        if (!at->is_object()) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

}  // namespace

std::string explain(std::string_view code, std::uint16_t status) {
    for (const auto& entry : EXPLANATIONS)
        if (entry.code == code) return std::string(entry.sentence);
    return fmt::format("The account service refused the request ({}, {}).", code, status);
}

Result<json::Value> checked(Reply reply) {
    const bool success = reply.status >= 200 && reply.status <= 299;
    if (success && reply.body.is_object()) {
        auto ok = reply.body.find("ok");
        if (ok != reply.body.end() && ok->is_boolean() && ok->get<bool>()) return std::move(reply.body);
    }
    const json::Value* code = at_pointer(reply.body, "/error/code");
    std::string sentence = code != nullptr && code->is_string()
                               ? explain(code->get_ref<const std::string&>(), reply.status)
                               : explain("unknown", reply.status);
    wipe_strings(reply.body);
    return fail(std::move(sentence));
}

Result<std::string> text(const json::Value& body, std::string_view pointer) {
    const json::Value* value = at_pointer(body, pointer);
    if (value == nullptr || !value->is_string()) return fail(std::string(MISSING_FIELD));
    return value->get<std::string>();
}

void wipe_strings(json::Value& value) noexcept {
    // An explicit stack: a hostile reply may nest deeply.
    std::vector<json::Value*> pending{&value};
    while (!pending.empty()) {
        json::Value* at = pending.back();
        pending.pop_back();
        if (at->is_string()) {
            secure_wipe(at->get_ref<std::string&>());
        } else if (at->is_object() || at->is_array()) {
            for (auto& child : *at) pending.push_back(&child);
        }
    }
}

}  // namespace talix::account_transfer::service
