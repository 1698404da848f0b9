// Fuzz target: the voice command inputs (voice/types.h) read from JSON
// text, and the read-aloud text screen (voice/validation.h). Reading never
// crashes; a read input writes back through its record table unchanged; a
// spoken text is never empty, never longer than 8,000 characters, never
// holds a credential marker the screen would block, and has no doubled or
// edge white space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "common/sensitive_content.h"
#include "fuzz_support.h"
#include "voice/types.h"
#include "voice/validation.h"

namespace {

using talix::fuzz::check;
namespace dispatcher = talix::dispatcher;
namespace voice = talix::voice;

template <class R>
void read_round_trip(std::string_view text) {
    auto read = dispatcher::read_text<R>(text);
    if (!read) return;
    auto written = dispatcher::write_text(*read);
    if (!written) return;
    auto again = dispatcher::read_text<R>(*written);
    check(again.has_value(), "a written voice input does not read back");
    check(*dispatcher::write_text(*again) == *written, "a voice input changed on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
    case 0: read_round_trip<voice::VoiceAudioInput>(text); break;
    case 1: read_round_trip<voice::VoiceSynthesisInput>(text); break;
    case 2: read_round_trip<voice::VoiceListenFramesInput>(text); break;
    case 3: read_round_trip<voice::UpdateVoiceSettingsInput>(text); break;
    case 4: read_round_trip<voice::VoiceAcknowledgementInput>(text); break;
    case 5: read_round_trip<voice::ReadVoiceRuntimeStatusInput>(text); break;
    default: {
        auto spoken = voice::validation::sanitize_spoken_text(text);
        if (!spoken) break;
        check(!spoken->empty(), "an empty text would be spoken");
        check(talix::unicode::scalar_count(*spoken) <= 8000, "a spoken text is longer than 8,000 characters");
        check(!talix::sensitive_content::contains_sensitive_content(text), "a blocked text was spoken");
        check(talix::unicode::trim_whitespace(*spoken) == *spoken, "a spoken text keeps edge white space");
        check(spoken->find("  ") == std::string::npos, "a spoken text keeps doubled spaces");
        break;
    }
    }
    return 0;
}
