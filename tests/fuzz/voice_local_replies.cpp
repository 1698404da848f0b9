// Fuzz target: the local voice service's replies (voice/system_local.h): the
// health document, the listening session and the frame result. None may
// crash; every voice kept has a trimmed id of 1 to 64 bytes, a name, and a
// speed within 0.5 to 2.0; a readable listening record writes back as JSON
// that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "voice/system_local.h"

namespace {

namespace local = talix::voice::system_local;
using talix::fuzz::check;

template <class R>
void round_trips(const R& record, talix::Result<R> (*parse)(std::string_view)) {
    auto text = talix::dispatcher::write_text(record);
    if (!text) return;  // a text that is not valid UTF-8 is not written
    auto again = parse(*text);
    check(again.has_value(), "a written listening record does not read back");
    check(*talix::dispatcher::write_text(*again) == *text, "a listening record changed on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto health = local::parse_health(text)) {
        for (const auto& voice : health->voices) {
            check(!voice.id.empty() && voice.id.size() <= 64, "a voice id outside 1 to 64 bytes was kept");
            check(talix::unicode::trim_whitespace(voice.id) == voice.id, "a voice id was kept untrimmed");
            check(!voice.name.empty(), "a voice has no name");
            check(voice.speed >= 0.5F && voice.speed <= 2.0F, "a voice speed outside 0.5 to 2.0 was kept");
        }
        for (auto agent : {talix::voice::VoiceAgent::Ruvek, talix::voice::VoiceAgent::Velmarr}) {
            const auto roster = local::roster(agent, health);
            check(roster.empty() || roster.size() == health->voices.size(), "the roster lost or added voices");
        }
    }
    if (auto session = local::parse_listen_session(text)) round_trips(*session, &local::parse_listen_session);
    if (auto frames = local::parse_listen_frames(text)) round_trips(*frames, &local::parse_listen_frames);
    return 0;
}
