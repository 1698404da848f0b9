#include "account_transfer/service/service.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "account_transfer/service/envelope.h"
#include "base/json.h"
#include "crypto/base64.h"

namespace talix::account_transfer::service {
namespace {

constexpr std::string_view KEY_ALGORITHM = "Ed25519";

struct Field {
    std::string_view name;
    std::string_view value;
};

// A compact JSON object of string members, names in ascending byte order as
// given. Written into one allocation sized up front (every byte escapes to
// at most six), so no copy of a password is left behind by a regrowth; the
// text then moves into wiping memory.
SecretString object_body(std::initializer_list<Field> fields) {
    std::size_t bound = 2;
    for (const auto& field : fields) bound += 6 * (field.name.size() + field.value.size()) + 6;
    std::string text;
    text.reserve(bound);
    text.push_back('{');
    bool first = true;
    for (const auto& field : fields) {
        if (!first) text.push_back(',');
        first = false;
        // Inputs reached here from parsed JSON or checked rules, so they are
        // UTF-8; a failed literal would only mean a refused request.
        (void)json::append_string_literal(text, field.name);
        text.push_back(':');
        (void)json::append_string_literal(text, field.value);
    }
    text.push_back('}');
    return SecretString(std::move(text));
}

bool valid_hash(std::string_view hash) {
    return hash.size() == 64 &&
           std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string transfer_path(std::string_view transfer_id) { return fmt::format("{}{}", TRANSFERS_PATH, transfer_id); }

std::string action_path(std::string_view transfer_id, std::string_view action) {
    return fmt::format("{}{}/{}", TRANSFERS_PATH, transfer_id, action);
}

Call get(std::string path) {
    Call call;
    call.path = std::move(path);
    call.method = "GET";
    return call;
}

Call post(std::string path, SecretString body) {
    Call call;
    call.path = std::move(path);
    call.method = "POST";
    call.body = std::move(body);
    return call;
}

Call with_bearer(Call call, const Session& session) {
    call.bearer = session.access_token().clone();
    return call;
}

// A reply body whose strings are wiped when the operation is done with it.
class ReadBody {
public:
    explicit ReadBody(json::Value value) : m_value(std::move(value)) {}
    ReadBody(const ReadBody&) = delete;
    ReadBody& operator=(const ReadBody&) = delete;
    ~ReadBody() { wipe_strings(m_value); }
    json::Value& operator*() { return m_value; }
    json::Value* operator->() { return &m_value; }

private:
    json::Value m_value;
};

Result<json::Value> send_checked(Transport& transport, const Call& call) {
    Reply reply = TRY(transport.send(call));
    return checked(std::move(reply));
}

const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::int64_t> positive_id(const json::Value& value) {
    std::int64_t id = 0;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        id = static_cast<std::int64_t>(n);
    } else if (value.is_number_integer()) {
        id = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (id <= 0) return std::nullopt;
    return id;
}

// Moves a token out of the reply into wiping memory.
std::optional<SecretString> take_token(json::Value& body, std::string_view key) {
    auto found = body.is_object() ? body.find(std::string(key)) : body.end();
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return SecretString(std::move(found->get_ref<std::string&>()));
}

std::optional<std::string> optional_text(const json::Value& body, std::string_view pointer) {
    auto value = text(body, pointer);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

Result<PinnedKey> Service::public_key() const {
    ReadBody body(TRY(send_checked(*m_transport, get(fmt::format("{}public-key", TRANSFERS_PATH)))));
    const std::string algorithm = TRY(text(*body, "/algorithm"));
    const std::string audience = TRY(text(*body, "/audience"));
    const std::string encoded = TRY(text(*body, "/publicKey"));
    if (algorithm != KEY_ALGORITHM || audience != APPROVAL_AUDIENCE) return fail(std::string(KEY_ALGORITHM_MISMATCH));
    auto decoded = crypto::base64url_decode(encoded);
    if (!decoded || decoded->size() != 32) return fail(std::string(APPROVAL_KEY_INVALID));
    return PinnedKey::from_bytes(*decoded);
}

Result<Session> Service::login(std::string_view login, const consent::Password& password) const {
    Call call = post(std::string(LOGIN_PATH), object_body({{"device_id", DEVICE_ID},
                                                           {"device_name", DEVICE_NAME},
                                                           {"email", login},
                                                           {"password", password.reveal()}}));
    Reply reply = TRY(m_transport->send(call));
    ReadBody body(std::move(reply.body));
    if (reply.status < 200 || reply.status > 299) {
        const json::Value* error = member(*body, "error");
        const json::Value* code = error != nullptr ? member(*error, "code") : nullptr;
        const std::string name = code != nullptr && code->is_string() ? code->get<std::string>() : "unknown";
        if (name == "unknown") return fail(fmt::format("Sign-in was refused ({}).", reply.status));
        return fail(explain(name, reply.status));
    }
    auto token = take_token(*body, "access_token");
    if (!token || token->empty()) return fail(std::string(NO_SESSION));
    const json::Value* account = member(*body, "account");
    const json::Value* id = account != nullptr ? member(*account, "id") : nullptr;
    const auto account_id = id != nullptr ? positive_id(*id) : std::nullopt;
    if (!account_id) return fail(std::string(NO_ACCOUNT_ID));
    return Session(std::move(*token), *account_id);
}

Result<PreparedTransfer> Service::prepare(const Session& session, std::string_view destination_login,
                                          std::string_view preview_hash, const consent::Password& password) const {
    if (!valid_hash(preview_hash)) return fail(std::string(PREVIEW_HASH_INVALID));
    Call call = with_bearer(post(fmt::format("{}prepare", TRANSFERS_PATH),
                                 object_body({{"destinationEmail", destination_login},
                                              {"deviceId", DEVICE_ID},
                                              {"password", password.reveal()},
                                              {"previewHash", preview_hash}})),
                            session);
    ReadBody body(TRY(send_checked(*m_transport, call)));
    PreparedTransfer prepared;
    prepared.transfer_id = TRY(text(*body, "/transferId"));
    prepared.status = TRY(text(*body, "/status"));
    prepared.expires_at = TRY(text(*body, "/expiresAt"));
    return prepared;
}

Result<Confirmed> Service::confirm(const Session& session, std::string_view transfer_id,
                                   std::string_view preview_hash, const consent::Password& password) const {
    if (!valid_hash(preview_hash)) return fail(std::string(PREVIEW_HASH_INVALID));
    if (!consent::valid_transfer_id(transfer_id)) return fail(std::string(TRANSFER_ID_INVALID));
    Call call = with_bearer(post(action_path(transfer_id, "confirm"),
                                 object_body({{"deviceId", DEVICE_ID},
                                              {"password", password.reveal()},
                                              {"previewHash", preview_hash}})),
                            session);
    ReadBody body(TRY(send_checked(*m_transport, call)));
    const std::string status = TRY(text(*body, "/status"));
    if (status != "both_confirmed") return fail(std::string(NOT_BOTH_CONFIRMED));
    auto token = take_token(*body, "approvalToken");
    if (!token) return fail(std::string(MISSING_FIELD));
    Confirmed confirmed{std::move(*token), TRY(text(*body, "/approvalExpiresAt"))};
    return confirmed;
}

Result<TransferStatus> Service::status(const Session& session, std::string_view transfer_id) const {
    if (!consent::valid_transfer_id(transfer_id)) return fail(std::string(TRANSFER_ID_INVALID));
    ReadBody body(TRY(send_checked(*m_transport, with_bearer(get(transfer_path(transfer_id)), session))));
    TransferStatus status;
    status.transfer_id = TRY(text(*body, "/transfer/transferId"));
    status.status = TRY(text(*body, "/transfer/status"));
    status.expires_at = optional_text(*body, "/transfer/expiresAt");
    status.approval_expires_at = optional_text(*body, "/transfer/approvalExpiresAt");
    status.completed_at = optional_text(*body, "/transfer/completedAt");
    status.retention_until = optional_text(*body, "/transfer/retentionUntil");
    return status;
}

Result<void> Service::cancel(const Session& session, std::string_view transfer_id) const {
    if (!consent::valid_transfer_id(transfer_id)) return fail(std::string(TRANSFER_ID_INVALID));
    ReadBody body(TRY(send_checked(*m_transport,
                                   with_bearer(post(action_path(transfer_id, "cancel"), object_body({})), session))));
    return {};
}

Result<Completed> Service::complete(const Session& session, const VerifiedApproval& approval,
                                    std::string_view receipt_hash) const {
    if (!valid_hash(receipt_hash)) return fail(std::string(RECEIPT_HASH_INVALID));
    if (!consent::valid_transfer_id(approval.transfer_id())) return fail(std::string(TRANSFER_ID_INVALID));
    Call call = with_bearer(
        post(action_path(approval.transfer_id(), "complete"), object_body({{"receiptHash", receipt_hash}})), session);
    call.approval = SecretString(approval.token());
    ReadBody body(TRY(send_checked(*m_transport, call)));
    const std::string status = TRY(text(*body, "/status"));
    if (status != "completed") return fail(std::string(NOT_COMPLETED));
    Completed completed;
    completed.completed_at = TRY(text(*body, "/completedAt"));
    completed.retention_until = TRY(text(*body, "/retentionUntil"));
    return completed;
}

}  // namespace talix::account_transfer::service
