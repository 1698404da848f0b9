// Fuzz target: the loopback callback listener's request handling
// (providers/oauth/callback_request.h) over a socket pair, the bytes sent
// whole and the writing side then closed. Properties: every answer is one of
// the fixed statuses with its fixed page; a stored record belongs to the
// attempt and holds exactly one of a callback URL and an error; a callback
// URL is only stored for a request carrying the attempt's state; the
// completion runs only after a stored code.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ids.h"
#include "fuzz_support.h"
#include "providers/oauth/callback_request.h"

namespace {

using namespace talix::providers::oauth;
using talix::fuzz::check;

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return 0;  // the pair's buffer holds it whole
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = send(pair[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);

    ProviderOAuthPendingSecret pending;
    pending.provider = "openai";
    pending.owner_account_id = 42;
    pending.redirect_uri = "http://localhost:1455/auth/callback";
    pending.state = "st";
    pending.expires_at_epoch_ms = talix::now_epoch_millis() + 600000;
    OAuthCallbackListenerRegistration registration;
    registration.expires_at_epoch_ms = pending.expires_at_epoch_ms;
    int stored = 0;
    int completed = 0;
    bool stored_code = false;
    handle_oauth_callback_stream(
        pair[0], pending, registration,
        [&](const ProviderOAuthCallbackRecord& record) -> talix::Result<void> {
            ++stored;
            check(record.provider == "openai" && record.owner_account_id == 42 && record.state == "st",
                  "a stored record belongs to the attempt");
            check(record.callback_url.has_value() != record.error.has_value(),
                  "exactly one of callback URL and error");
            if (record.callback_url) {
                stored_code = true;
                check(record.callback_url->find("state=st") != std::string::npos, "a stored code carries the state");
            }
            return {};
        },
        [&](const ProviderOAuthCallbackRecord&) -> talix::Result<void> {
            ++completed;
            return {};
        });
    close(pair[0]);
    const std::string reply = read_all(pair[1]);
    close(pair[1]);
    check(stored <= 1, "at most one record per request");
    check(completed <= stored, "completion only after a stored callback");
    check(!stored_code || completed == 1, "a stored code is completed");
    const std::size_t blank = reply.find("\r\n\r\n");
    check(reply.starts_with("HTTP/1.1 ") && blank != std::string::npos, "one response");
    const std::string_view body = std::string_view(reply).substr(blank + 4);
    check(body == REJECTED_PAGE || body == NOT_COMPLETED_PAGE || body == STORAGE_ERROR_PAGE || body == CONNECTED_PAGE ||
              body == FINISHING_PAGE,
          "a fixed page");
    return 0;
}
