// Fuzzes the readers of voice preference records: the strict text reader of
// stored preferences and whole records, and the document reader of an
// exchange's records. A refusal is one short sentence; whatever reads writes
// a compact text that reads back to the same value and rewrites byte for
// byte; the store's domain check never throws on a decoded record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/profile_preferences/records.h"
#include "ondova/profile_preferences/store.h"

namespace {

template <class T, class Write, class Read>
void round_trip(const talix::Result<T>& read, Write write, Read again) {
    using namespace talix;
    if (!read) {
        fuzz::check(read.error().size() < 600, "a refusal stays short");
        return;
    }
    const auto written = write(*read);
    fuzz::check(written.has_value(), "a decoded value writes");
    const auto back = again(*written);
    fuzz::check(back.has_value(), "the compact text reads");
    fuzz::check(*back == *read, "the compact text reads back to the same value");
    fuzz::check(write(*back).value() == *written, "the rewrite is byte-identical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::profile_preferences;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(read_voice_preferences_text(text), voice_preferences_json, read_voice_preferences_text);
    const auto record = read_record_text(text);
    round_trip(record, record_json, read_record_text);
    if (record) static_cast<void>(validate_record(*record));
    if (const auto parsed = json::parse_strict(text)) {
        const auto records = read_records_value(*parsed);
        if (records) {
            for (const auto& r : *records) static_cast<void>(validate_record(r));
            const auto document = read_records_value(records_value(*records));
            fuzz::check(document.has_value() && *document == *records, "the reply form reads back");
        }
    }
    return 0;
}
