// Fuzzes the decoder of the earlier android-sync payload, which the phone
// link's command and the continuity listener read from outside. The payload
// decoded from the parsed value must agree with the one-pass reading of the
// same text (both accept or both refuse, and accepted payloads are equal), a
// refusal stays one short line, and an accepted payload written back and
// decoded again is the same payload, written the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatcher/record_stream.h"
#include "fuzz_support.h"
#include "ondova/sync/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using ondova::identity::OndovaSyncImportPayload;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The production reading: the strict reader as the command bridge uses it.
    if (auto parsed = json::parse_strict(text)) {
        auto decoded = ondova::identity::decode_ondova_sync_payload(*parsed);
        if (!decoded) {
            fuzz::check(decoded.error().find('\n') == std::string::npos, "a refusal is one line");
            // A refused text is quoted with escapes of at most 8 bytes per
            // byte; a refused double is spelled out in at most ~330 digits.
            fuzz::check(decoded.error().size() < 512 + 8 * size, "a refusal stays bounded by its input");
        }
    }

    // The same rules over a value whose big integers read as doubles, as the
    // one-pass reader reads them.
    json::StrictOptions options;
    options.big_integers = json::BigIntegers::nearest_double;
    auto parsed = json::parse_strict(text, options);
    if (!parsed) return 0;
    auto from_value = ondova::identity::decode_ondova_sync_payload(*parsed);
    auto from_text = dispatcher::read_stream_text<OndovaSyncImportPayload>(text);
    fuzz::check(from_value.has_value() == from_text.has_value(), "value and text forms agree");
    if (!from_value) return 0;
    fuzz::check(*from_value == *from_text, "value and text forms decode the same payload");

    auto written = dispatcher::write_text(*from_value);
    fuzz::check(written.has_value(), "an accepted payload writes");
    auto reparsed = json::parse_strict(*written, options);
    fuzz::check(reparsed.has_value(), "the written payload is JSON");
    auto again = ondova::identity::decode_ondova_sync_payload(*reparsed);
    fuzz::check(again.has_value() && *again == *from_value, "decoded, written, decoded is a fixed point");
    fuzz::check(dispatcher::write_text(*again).value() == *written, "the rewrite is byte-identical");
    return 0;
}
