#include "ondova/listener/trust_route.h"

#include <optional>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/sync_routes.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/pairing/revocation.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;

Result<json::Value> revoke_ondova_http_trusted_device_with_store(storage::Connection& db, const HeaderMap& headers,
                                                                 std::string_view path, const json::Value& body) {
    auto committed = [&]() -> Result<pairing::OndovaCommittedRevocation> {
        const auto guard = TRY(authority::transition());
        const auto account = TRY(authority::current(db));
        if (!account) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
        const std::string device_id = TRY(pairing::authorize_ondova_v1_request_scopes_for_authority(
            db, headers, "POST", path, body, {"pairing.trust"}, false, *account));
        identity::OsOndovaSigningKeyStore store;
        return pairing::commit_ondova_trust_revocation(db, device_id, store, *account, std::nullopt);
    }();
    if (!committed) return fail(std::move(committed).error());
    // The aftermath rings the doorbell, whose rings refuse a holder of the
    // transition lock: it runs once the lock is released.
    pairing::finish_ondova_trust_revocation(db, committed->aftermath);
    background::notify_pairing_revoked("phone-self-revoke");
    return std::move(committed->revocation.response);
}

Result<RouteReply> route_ondova_trust_request(const HttpRequest& request) {
    // A page in the user's browser can post a form or plain text here
    // without asking first; the phone always sends JSON.
    if (!is_json_content_type(request.headers)) return fail(std::string(TRUST_CONTENT_TYPE_REQUIRED));
    const json::Value body = TRY(json_body(request.body));
    const auto state = json_string(body, "state");
    const auto action = json_string(body, "action");
    if (state != "revoked" && action != "selfRevoke")
        return fail("invalid_trust_request: trust route only accepts authenticated self-revocation");
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    auto revoked = TRY(revoke_ondova_http_trusted_device_with_store(db, request.headers, TRUST_PATH, body));
    return RouteReply{200, std::move(revoked)};
}

}  // namespace talix::ondova::listener
