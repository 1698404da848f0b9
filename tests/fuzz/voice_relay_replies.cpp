// Fuzz target: the account voice relay's replies (voice/account_relay.h): a
// roster document and a transcription reply. None may crash; every roster
// voice kept has the category of the account's voices; a transcript read has
// at most 20,000 characters and the account's model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "voice/account_relay.h"

using talix::fuzz::check;
namespace relay = talix::voice::account_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto roster = talix::json::parse_strict(text)) {
        for (const auto& voice : relay::voices(*roster))
            check(voice.category == "Included with your account", "a roster voice without the account category");
    }
    if (auto transcript = relay::parse_transcript(text)) {
        check(talix::unicode::scalar_count(transcript->text) <= relay::MAX_TRANSCRIPT_CHARACTERS,
              "a transcript over 20,000 characters");
        check(transcript->model == "account-managed", "a transcript without the account model");
    }
    return 0;
}
