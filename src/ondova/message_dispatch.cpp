#include "ondova/message_dispatch.h"

#include "accounts/account_authority.h"
namespace talix::ondova::message_dispatch {

Result<json::Value> pull_message_dispatch_for_authority(storage::Connection&,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        std::string_view requesting_device_id, const json::Value& body) {
    json::Value reply = json::Value::object();
    reply["accountRef"] = authority.owner_account_ref;
    reply["protocolId"] = "talix.message-dispatch.v1";
    const auto request_id = body.is_object() ? body.find("requestId") : body.end();
    reply["requestId"] = request_id != body.end() ? *request_id : json::Value(nullptr);
    reply["requestingDeviceId"] = requesting_device_id;
    reply["requests"] = json::Value::array();
    return reply;
}

Result<void> process_desktop_message_dispatch() { return {}; }

}  // namespace talix::ondova::message_dispatch
