// Fuzzes what a paired phone sends the sync routes before any database
// work: the first byte picks a push body, a reply value, or a Content-Type.
// A push that passes the artifact screen has every artifact event owned by
// the account and on its artifact stream; a peer-error outcome records a
// text with a snake_case code or clears or keeps; a Content-Type is JSON
// only when its media type is application/json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/listener/sync_routes.h"
#include "ondova/listener/wire_screens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::listener;
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 3 == 0) {
        const auto push = read_continuity_push_body(text);
        if (!push) return 0;
        if (!validate_artifact_push_ownership(*push, "account.42")) return 0;
        for (const auto& event : push->events) {
            if (!is_artifact_domain(event.payload.domain)) continue;
            fuzz::check(event.stream_id == "stream.talix.artifacts.account.42", "an artifact event on the own stream");
            fuzz::check(event.payload.data["ownerAccountRef"] == "account.42", "an artifact event of the account");
        }
    } else if (data[0] % 3 == 1) {
        json::StrictOptions options;
        options.duplicate_keys = json::DuplicateKeys::last_wins;
        auto value = json::parse_strict(text, options);
        if (!value) return 0;
        const auto update = continuity_peer_error_update(RouteReply{200, *value});
        if (update.kind == PeerErrorUpdate::Kind::record) {
            fuzz::check(update.text.starts_with("stream_sequence_out_of_order: rejected event sequence ") ||
                            update.text.starts_with("continuity_gap_detected: "),
                        "a recorded outcome of a reply has one of two codes");
        }
    } else {
        const bool json_type = is_json_content_type({{"content-type", std::string(text)}});
        if (json_type) {
            const std::string lower = [&] {
                std::string t(text.substr(0, text.find(';')));
                for (char& c : t)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                return t;
            }();
            fuzz::check(lower.find("application/json") != std::string::npos, "JSON only for application/json");
        }
    }
    return 0;
}
