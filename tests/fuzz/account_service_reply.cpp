// Fuzz target: the readers of the account service's replies
// (accounts/service/corvantis_client.h) and the session record built from a
// sign-in or refresh reply (accounts/account_session_secret.h), which then
// goes to the keyring and must read back unchanged.
//
// Input: byte 0 chooses the reader, byte 1 the HTTP status (a row of
// STATUSES), the rest is the reply's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "base/json.h"
#include "fuzz_support.h"

namespace {

namespace service = talix::accounts::service;
namespace session = talix::accounts::session;
using talix::fuzz::check;
using talix::json::Value;

constexpr long STATUSES[] = {200, 201, 204, 299, 401, 400, 403, 404, 409, 429, 500, 503, 100, 199, 300, 600, 0, -1};
constexpr std::int64_t ACCOUNT_ID = 42;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The reply as its readers see it: repeated names keep the last value.
talix::Result<Value> reply_value(std::string_view body) {
    talix::json::StrictOptions options;
    options.duplicate_keys = talix::json::DuplicateKeys::last_wins;
    return talix::json::parse_strict(body, options);
}

const Value* at(const Value& value, std::string_view first, std::string_view second = {}) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(std::string(first));
    if (found == value.end()) return nullptr;
    if (second.empty()) return &*found;
    return at(*found, second);
}

bool is_string(const Value* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// "2026-01-02T03:04:05Z"
bool is_rfc3339_seconds(std::string_view text) {
    if (text.size() != 20) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = i == 4 || i == 7 ? c == '-'
                        : i == 10        ? c == 'T'
                        : i == 13 || i == 16 ? c == ':'
                        : i == 19            ? c == 'Z'
                                             : c >= '0' && c <= '9';
        if (!ok) return false;
    }
    return true;
}

// A session built from a reply is stored as JSON text in the keyring; it must
// read back as the same record.
void check_session(const Value& reply, std::string_view access_token) {
    auto record = session::account_session_from_login(reply, ACCOUNT_ID, talix::SecretString(access_token));
    if (!record) return;
    check(record->account_id == ACCOUNT_ID, "the session names another account");
    check(record->access_token.reveal() == access_token, "the session holds another access token");
    check(is_string(at(reply, "refresh_token"), record->refresh_token.reveal()),
          "the session's refresh token is not the reply's");
    const Value* type = at(reply, "token_type");
    check(type != nullptr && type->is_string() ? is_string(type, record->token_type)
                                               : record->token_type == session::DEFAULT_TOKEN_TYPE,
          "the session's token type is neither the reply's nor the default");
    check(is_rfc3339_seconds(record->expires_at) && is_rfc3339_seconds(record->refresh_expires_at),
          "a session expiry is not RFC 3339 text in whole seconds");
    const auto text = session::account_session_to_json(*record);
    check(text.has_value(), "a session built from a reply cannot be written");
    const auto again = session::account_session_from_json(text->reveal());
    check(again.has_value() && *again == *record, "a stored session does not read back unchanged");
}

void sign_in(long status, std::string_view body) {
    const auto reply = service::read_api_reply(status, body);
    if (!reply) return;
    check(is_2xx(status), "a reply accepted with a status other than 2xx");
    const Value* ok = at(*reply, "ok");
    check(ok == nullptr || !ok->is_boolean() || ok->get<bool>(), "a reply accepted with \"ok\": false");
    const auto parsed = reply_value(body);
    check(parsed && talix::fuzz::same_value(*parsed, *reply), "the accepted reply is not the body's value");
    if (const Value* token = at(*reply, "access_token"); token != nullptr && token->is_string()) {
        check_session(*reply, token->get_ref<const std::string&>());
    }
}

void refresh(long status, std::string_view body) {
    const auto refreshed = service::read_refresh_reply(status, body, ACCOUNT_ID);
    if (!refreshed) return;
    check(is_2xx(status), "a refresh accepted with a status other than 2xx");
    check(refreshed->account_id == ACCOUNT_ID, "a refresh for another account");
    check(is_string(at(refreshed->reply, "access_token"), refreshed->access_token.reveal()),
          "the refreshed access token is not the reply's");
    if (const Value* id = at(refreshed->reply, "account", "id"); id != nullptr && id->is_number_integer()) {
        check(*id == ACCOUNT_ID || (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX),
              "a refresh accepted for another account id");
    }
    check_session(refreshed->reply, refreshed->access_token.reveal());
}

void sign_out(long status, std::string_view body) {
    const auto disposition = service::read_logout_reply(status, body);
    if (!disposition) return;
    const auto reply = reply_value(body);
    check(reply.has_value(), "a sign-out answered from a body that is not JSON");
    const Value* code = at(*reply, "error", "code");
    if (std::holds_alternative<service::Revoked>(*disposition)) {
        const Value* ok = at(*reply, "ok");
        const bool ok_false = ok != nullptr && ok->is_boolean() && !ok->get<bool>();
        check(status == 401 ? is_string(code, "invalid_mobile_session") : is_2xx(status) && !ok_false,
              "a sign-out taken as revoked");
    } else if (std::holds_alternative<service::AccessTokenExpired>(*disposition)) {
        check(status == 401 && is_string(code, "expired_mobile_token"), "a sign-out taken as an expired token");
    } else {
        const auto& message = std::get<service::Rejected>(*disposition).message;
        check(message.ends_with("(" + service::status_text(status) + ")"),
              "a refused sign-out's message does not end with its status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = STATUSES[data[1] % std::size(STATUSES)];
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 4) {
        case 0: sign_in(status, body); break;
        case 1: refresh(status, body); break;
        case 2: sign_out(status, body); break;
        default: {
            // The keyring's record itself, as another program may have left it.
            const auto record = session::account_session_from_json(body);
            if (record) {
                const auto text = session::account_session_to_json(*record);
                check(text.has_value(), "a record read from the keyring cannot be written back");
                const auto again = session::account_session_from_json(text->reveal());
                check(again.has_value() && *again == *record, "a stored record does not read back unchanged");
            }
        }
    }
    return 0;
}
