// The account transfer routes of AccountServiceStandin.
#include "support/account_service_standin.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "crypto/base64.h"

namespace talix::test {
namespace {

constexpr std::int64_t TRANSFER_LIFETIME_SECONDS = 24 * 3600;
constexpr std::int64_t RETENTION_SECONDS = 30 * 24 * 3600;
constexpr std::size_t PENDING_LIMIT = 3;

HttpResponse transfer_json(int status, const json::Value& value) {
    return HttpResponse{status, {{"Content-Type", "application/json"}}, value.dump()};
}

HttpResponse transfer_error(int status, std::string_view code) {
    return transfer_json(status, json::Value{{"ok", false}, {"error", {{"code", code}, {"message", code}}}});
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string rfc3339(std::int64_t seconds) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string transfer_id_hex(std::size_t bytes) {
    static thread_local std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xff);
    return out;
}

bool lower_hex_64(const json::Value& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A JSON POST body that is exactly an object of these string members.
std::optional<json::Value> string_members(const HttpRequest& request, std::initializer_list<std::string_view> names) {
    auto type = request.header("Content-Type");
    if (request.method != "POST" || !type || *type != "application/json") return std::nullopt;
    auto body = json::parse_strict(request.body);
    if (!body || !body->is_object() || body->size() != names.size()) return std::nullopt;
    for (auto name : names) {
        auto found = body->find(std::string(name));
        if (found == body->end() || !found->is_string()) return std::nullopt;
    }
    return std::move(*body);
}

std::optional<std::string> bearer_of(const HttpRequest& request) {
    auto header = request.header("Authorization");
    constexpr std::string_view SCHEME = "Bearer ";
    if (!header || !header->starts_with(SCHEME) || header->size() == SCHEME.size()) return std::nullopt;
    return header->substr(SCHEME.size());
}

json::Value transfer_view(const AccountServiceStandin::Transfer& transfer) {
    json::Value view{{"transferId", transfer.transfer_id},
                     {"status", transfer.status},
                     {"sourceAccountId", transfer.source_account_id},
                     {"destinationAccountId", transfer.destination_account_id},
                     {"expiresAt", transfer.expires_at}};
    if (!transfer.approval_expires_at.empty()) view["approvalExpiresAt"] = transfer.approval_expires_at;
    if (!transfer.completed_at.empty()) view["completedAt"] = transfer.completed_at;
    if (!transfer.retention_until.empty()) view["retentionUntil"] = transfer.retention_until;
    return view;
}

}  // namespace

std::string AccountServiceStandin::approval_public_key() const {
    return crypto::base64url_encode(crypto::ByteView(m_approval_public));
}

std::string AccountServiceStandin::sign_approval(std::string_view payload) const {
    const std::string signed_text = crypto::base64url_encode(std::string_view(R"({"alg":"EdDSA","typ":"JWT"})")) +
                                    "." + crypto::base64url_encode(payload);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size(), m_approval_secret.data());
    return signed_text + "." + crypto::base64url_encode(crypto::ByteView(signature));
}

void AccountServiceStandin::set_approval_lifetime(std::int64_t seconds) {
    std::lock_guard lock(m_mutex);
    m_approval_lifetime = seconds;
}

std::vector<AccountServiceStandin::Transfer> AccountServiceStandin::transfers() const {
    std::lock_guard lock(m_mutex);
    return m_transfers;
}

std::optional<AccountServiceStandin::Transfer> AccountServiceStandin::transfer(const std::string& transfer_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& transfer : m_transfers)
        if (transfer.transfer_id == transfer_id) return transfer;
    return std::nullopt;
}

void AccountServiceStandin::set_transfer_status(const std::string& transfer_id, std::string status) {
    std::lock_guard lock(m_mutex);
    for (auto& transfer : m_transfers)
        if (transfer.transfer_id == transfer_id) transfer.status = status;
}

std::vector<AccountServiceStandin::TransferRequest> AccountServiceStandin::transfer_requests() const {
    std::lock_guard lock(m_mutex);
    return m_transfer_requests;
}

const std::string* AccountServiceStandin::password_of_locked(std::int64_t account_id) const {
    for (const auto& [email, account] : m_accounts)
        if (account.id == account_id) return &account.password;
    return nullptr;
}

std::string AccountServiceStandin::issue_approval_locked(Transfer& transfer) {
    const std::int64_t now = unix_now();
    const std::int64_t expires = now + m_approval_lifetime;
    json::Value payload{{"aud", APPROVAL_AUDIENCE},
                        {"exp", expires},
                        {"iat", now},
                        {"jti", transfer_id_hex(8)},
                        {"transferId", transfer.transfer_id},
                        {"sourceAccountId", transfer.source_account_id},
                        {"destinationAccountId", transfer.destination_account_id},
                        {"deviceId", transfer.device_id},
                        {"previewHash", transfer.preview_hash}};
    std::string token = sign_approval(payload.dump());
    transfer.approval_expires_at = rfc3339(expires);
    transfer.approvals.push_back(token);
    return token;
}

HttpResponse AccountServiceStandin::transfer_route(Route route, const HttpRequest& request,
                                                   const std::string& transfer_id) {
    if (route == Route::transfer_public_key) {
        if (request.method != "GET") return transfer_error(405, "method_not_allowed");
        return transfer_json(200, json::Value{{"ok", true},
                                              {"algorithm", "Ed25519"},
                                              {"audience", APPROVAL_AUDIENCE},
                                              {"publicKey", approval_public_key()}});
    }
    const bool get = route == Route::transfer_status;
    if (request.method != (get ? "GET" : "POST")) return transfer_error(405, "method_not_allowed");
    auto token = bearer_of(request);
    std::lock_guard lock(m_mutex);
    Session* session = token ? find_by_access_locked(*token) : nullptr;
    if (session == nullptr || session->state != SessionState::live)
        return transfer_error(401, "invalid_mobile_session");
    if (session->access_expired) return transfer_error(401, "expired_mobile_token");
    if (route == Route::transfer_prepare) return transfer_prepare(request, *session);

    auto found = std::find_if(m_transfers.begin(), m_transfers.end(),
                              [&](const Transfer& t) { return t.transfer_id == transfer_id; });
    if (found == m_transfers.end()) return transfer_error(404, "transfer_not_found");
    Transfer& transfer = *found;
    const bool party = session->account_id == transfer.source_account_id ||
                       session->account_id == transfer.destination_account_id;
    if (!party) return transfer_error(403, "transfer_wrong_account");
    switch (route) {
        case Route::transfer_status:
            return transfer_json(200, json::Value{{"ok", true}, {"transfer", transfer_view(transfer)}});
        case Route::transfer_cancel: {
            if (!string_members(request, {})) return transfer_error(400, "invalid_transfer_request");
            if (transfer.status == "completed") return transfer_error(409, "transfer_state_changed");
            transfer.status = "cancelled";
            return transfer_json(200, json::Value{{"ok", true}, {"transferId", transfer.transfer_id},
                                                  {"status", transfer.status}});
        }
        case Route::transfer_confirm: return transfer_confirm(request, *session, transfer);
        case Route::transfer_complete: return transfer_complete(request, *session, transfer);
        default: return transfer_error(404, "not_found");
    }
}

HttpResponse AccountServiceStandin::transfer_prepare(const HttpRequest& request, const Session& session) {
    auto body = string_members(request, {"destinationEmail", "deviceId", "password", "previewHash"});
    if (!body || !lower_hex_64((*body)["previewHash"])) return transfer_error(400, "invalid_transfer_request");
    const std::string* password = password_of_locked(session.account_id);
    if (password == nullptr || *password != (*body)["password"].get<std::string>())
        return transfer_error(403, "transfer_reauthentication_failed");
    auto destination = m_accounts.find((*body)["destinationEmail"].get<std::string>());
    if (destination == m_accounts.end()) return transfer_error(400, "invalid_transfer_request");
    if (destination->second.id == session.account_id) return transfer_error(409, "transfer_same_account");
    const auto pending = std::count_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer& t) {
        return t.source_account_id == session.account_id && (t.status == "pending" || t.status == "both_confirmed");
    });
    if (static_cast<std::size_t>(pending) >= PENDING_LIMIT) return transfer_error(409, "transfer_pending_limit");
    Transfer transfer;
    transfer.transfer_id = "aat_" + transfer_id_hex(12);
    transfer.source_account_id = session.account_id;
    transfer.destination_account_id = destination->second.id;
    transfer.device_id = (*body)["deviceId"].get<std::string>();
    transfer.preview_hash = (*body)["previewHash"].get<std::string>();
    transfer.status = "pending";
    transfer.expires_at = rfc3339(unix_now() + TRANSFER_LIFETIME_SECONDS);
    m_transfers.push_back(transfer);
    return transfer_json(200, json::Value{{"ok", true},
                                          {"transferId", transfer.transfer_id},
                                          {"status", transfer.status},
                                          {"expiresAt", transfer.expires_at}});
}

HttpResponse AccountServiceStandin::transfer_confirm(const HttpRequest& request, const Session& session,
                                                     Transfer& transfer) {
    auto body = string_members(request, {"deviceId", "password", "previewHash"});
    if (!body) return transfer_error(400, "invalid_transfer_request");
    if (session.account_id != transfer.destination_account_id)
        return transfer_error(409, "transfer_destination_mismatch");
    const std::string* password = password_of_locked(session.account_id);
    if (password == nullptr || *password != (*body)["password"].get<std::string>())
        return transfer_error(403, "transfer_reauthentication_failed");
    if ((*body)["deviceId"].get<std::string>() != transfer.device_id)
        return transfer_error(409, "transfer_device_mismatch");
    if ((*body)["previewHash"].get<std::string>() != transfer.preview_hash)
        return transfer_error(409, "transfer_preview_mismatch");
    // A repeated confirm of a confirmed transfer issues a fresh approval.
    if (transfer.status != "pending" && transfer.status != "both_confirmed")
        return transfer_error(409, "transfer_not_pending");
    transfer.status = "both_confirmed";
    ++transfer.confirmations;
    const std::string token = issue_approval_locked(transfer);
    return transfer_json(200, json::Value{{"ok", true},
                                          {"transferId", transfer.transfer_id},
                                          {"status", transfer.status},
                                          {"approvalToken", token},
                                          {"approvalExpiresAt", transfer.approval_expires_at}});
}

HttpResponse AccountServiceStandin::transfer_complete(const HttpRequest& request, const Session& session,
                                                      Transfer& transfer) {
    auto body = string_members(request, {"receiptHash"});
    if (!body) return transfer_error(400, "invalid_transfer_request");
    if (!lower_hex_64((*body)["receiptHash"])) return transfer_error(400, "invalid_receipt_hash");
    if (session.account_id != transfer.destination_account_id) return transfer_error(403, "transfer_wrong_account");
    auto approval = request.header("X-Account-Transfer-Approval");
    if (!approval || std::find(transfer.approvals.begin(), transfer.approvals.end(), *approval) == transfer.approvals.end())
        return transfer_error(403, "invalid_transfer_approval");
    ++transfer.completions;
    const std::string receipt = (*body)["receiptHash"].get<std::string>();
    // A repeated report of the same completion is answered as the first was.
    if (transfer.status == "completed" && transfer.receipt_hash == receipt) {
    } else if (transfer.status != "both_confirmed") {
        return transfer_error(409, "transfer_not_confirmed");
    } else {
        const std::int64_t now = unix_now();
        transfer.status = "completed";
        transfer.receipt_hash = receipt;
        transfer.completed_at = rfc3339(now);
        transfer.retention_until = rfc3339(now + RETENTION_SECONDS);
    }
    return transfer_json(200, json::Value{{"ok", true},
                                          {"transferId", transfer.transfer_id},
                                          {"status", transfer.status},
                                          {"completedAt", transfer.completed_at},
                                          {"retentionUntil", transfer.retention_until}});
}

}  // namespace talix::test
