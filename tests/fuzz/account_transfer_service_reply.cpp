// Fuzz target: the transfer client's reply envelope and the readers of
// every operation (account_transfer/service/service.h, envelope.h), fed
// through a transport that answers with the input.
//
// Input: byte 0 chooses the operation, byte 1 the HTTP status (a row of
// STATUSES), the rest is the reply's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/service/envelope.h"
#include "account_transfer/service/service.h"
#include "base/json.h"
#include "fuzz_support.h"

namespace {

namespace service = talix::account_transfer::service;
using talix::fuzz::check;

constexpr std::uint16_t STATUSES[] = {200, 201, 299, 302, 400, 401, 403, 404, 409, 429, 500, 502, 100, 199, 300, 0};

class ScriptedTransport final : public service::Transport {
public:
    ScriptedTransport(std::uint16_t status, talix::json::Value body) : m_status(status), m_body(std::move(body)) {}
    talix::Result<service::Reply> send(const service::Call& call) override {
        check(call.path.starts_with("/api/v1/"), "every path is under /api/v1/");
        check(call.method == "GET" || call.method == "POST", "only GET and POST are sent");
        check(call.approval.has_value() == call.path.ends_with("/complete"), "only complete sends the approval");
        return service::Reply{m_status, m_body};
    }

private:
    std::uint16_t m_status;
    talix::json::Value m_body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t operation = data[0] % 8;
    const std::uint16_t status = STATUSES[data[1] % std::size(STATUSES)];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    talix::json::StrictOptions options;
    options.duplicate_keys = talix::json::DuplicateKeys::last_wins;
    auto body = talix::json::parse_strict(text, options);
    if (!body) return 0;

    const bool accepted = status >= 200 && status <= 299 && body->is_object() && body->contains("ok") &&
                          (*body)["ok"].is_boolean() && (*body)["ok"].get<bool>();
    auto envelope = service::checked(service::Reply{status, *body});
    check(envelope.has_value() == accepted, "the envelope accepts exactly 2xx with ok true");

    ScriptedTransport transport(status, std::move(*body));
    const service::Service client(transport);
    auto password = talix::account_transfer::consent::Password::make("fuzz password").value();
    const service::Session session(talix::SecretString(std::string_view("token")), 7);
    const std::string hash(64, 'a');
    switch (operation) {
        case 0: (void)client.public_key(); break;
        case 1: {
            auto signed_in = client.login("ada@example.com", password);
            if (signed_in) check(signed_in->account_id() > 0 && !signed_in->access_token().empty(), "a session is whole");
            break;
        }
        case 2: (void)client.prepare(session, "bob@example.com", hash, password); break;
        case 3: (void)client.confirm(session, "aat_fuzz", hash, password); break;
        case 4: (void)client.status(session, "aat_fuzz"); break;
        case 5: (void)client.cancel(session, "aat_fuzz"); break;
        default: {
            auto result = client.status(session, "aat_fuzz");
            if (result) check(accepted, "a status is read only from an accepted reply");
            break;
        }
    }
    return 0;
}
