// Fuzz target: xAI's authorization server replies as the device client
// sorts them (providers/xai_device/xai_device.h): the first two bytes are the
// status, the rest the body, given to discovery, the device code request,
// a token poll and a refresh. Properties: every URL of a session passes the
// trusted-endpoint rule; codes are trimmed and non-empty; intervals are at
// least 1 and a pending poll waits at most 30 s unless the caller's own
// interval was longer; a refreshed token always holds a refresh token.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "providers/xai_device/xai_device.h"

namespace {

using namespace talix::providers::xai_device;
using talix::fuzz::check;

class ReplayClient final : public XaiOAuthHttpClient {
public:
    explicit ReplayClient(std::deque<XaiOAuthHttpResponse> replies) : m_replies(std::move(replies)) {}
    talix::Result<XaiOAuthHttpResponse> execute(const XaiOAuthHttpRequest&) override {
        if (m_replies.empty()) return talix::fail("network_error");
        auto reply = m_replies.front();
        m_replies.pop_front();
        return reply;
    }

private:
    std::deque<XaiOAuthHttpResponse> m_replies;
};

constexpr const char* DISCOVERY =
    R"({"authorization_endpoint":"https://auth.x.ai/oauth2/authorize","token_endpoint":"https://auth.x.ai/oauth2/token"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(100 + (data[0] << 8 | data[1]) % 500);
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    {
        ReplayClient client({{status, body}, {status, body}});
        (void)request_xai_device_code(client);  // the body as discovery
    }
    {
        ReplayClient client({{200, DISCOVERY}, {status, body}});
        if (auto session = request_xai_device_code(client)) {
            check(trusted_xai_endpoint(session->verification_uri).has_value(), "verification URI trusted");
            check(session->verification_uri_complete.empty() ||
                      trusted_xai_endpoint(session->verification_uri_complete).has_value(),
                  "complete URI trusted");
            check(!session->device_code.empty() && !session->user_code.empty(), "codes present");
            check(session->interval_seconds >= 1 && session->expires_in_seconds >= 1, "positive seconds");
        }
    }
    XaiDeviceCodeSession session;
    session.device_code = "dc";
    session.discovery.token_endpoint = "https://auth.x.ai/oauth2/token";
    for (std::uint64_t interval : {0ULL, 29ULL, 45ULL}) {
        ReplayClient client({{status, body}});
        const auto poll = poll_xai_device_token(client, session, interval);
        if (const auto* pending = std::get_if<XaiDeviceTokenPoll::Pending>(&poll.outcome)) {
            check(pending->interval_seconds >= 1, "pending waits at least 1 s");
            if (pending->slow_down) check(pending->interval_seconds <= 30, "slow down caps at 30 s");
        }
        if (const auto* authorized = std::get_if<XaiDeviceTokenPoll::Authorized>(&poll.outcome)) {
            check(authorized->token["refresh_token"].is_string(), "authorized has a refresh token");
        }
    }
    {
        ReplayClient client({{status, body}});
        const auto refreshed = refresh_xai_oauth_session(client, "rt", "https://auth.x.ai/oauth2/token");
        if (const auto* token = std::get_if<XaiOAuthRefreshOutcome::Refreshed>(&refreshed.outcome)) {
            check(token->token["refresh_token"].is_string(), "refreshed keeps a refresh token");
        }
    }
    return 0;
}
