// Fuzz target: the ElevenLabs replies (voice/client.h): a voice-list page
// and a transcript. None may crash; every voice kept has a trimmed, non-empty
// id and name; after sorting no two neighbours share an id and the names are
// in lower-cased order; a transcript is trimmed, not empty and at most
// 20,000 characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "voice/client.h"

using talix::fuzz::check;
namespace unicode = talix::unicode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto page = talix::voice::client::parse_voice_page(text)) {
        auto voices = page->voices;
        for (const auto& v : voices) {
            check(!v.voice_id.empty() && unicode::trim_whitespace(v.voice_id) == v.voice_id, "an untrimmed or empty id");
            check(!v.name.empty() && unicode::trim_whitespace(v.name) == v.name, "an untrimmed or empty name");
            check(!v.category || !v.category->empty(), "an empty category was kept");
        }
        talix::voice::client::sort_and_dedup(voices);
        for (std::size_t i = 1; i < voices.size(); ++i) {
            check(voices[i].voice_id != voices[i - 1].voice_id, "neighbours share an id after de-duplication");
            check(unicode::ascii_lower(voices[i - 1].name) <= unicode::ascii_lower(voices[i].name), "voices out of order");
        }
    }
    if (auto transcript = talix::voice::client::parse_transcript(text)) {
        check(!transcript->text.empty(), "an empty transcript");
        check(unicode::trim_whitespace(transcript->text) == transcript->text, "an untrimmed transcript");
        check(unicode::scalar_count(transcript->text) <= 20'000, "a transcript over 20,000 characters");
    }
    return 0;
}
