// Fuzz target: the work-event body reader (from text and from a parsed
// value), the append request reader and the JSON value redaction. Whatever
// the bytes, the readers answer; an accepted body is written and read back as
// the same body with the same bytes; a redacted value writes and reads back
// equal, every string left in it passes the credential screen, and every
// member with a sensitive name holds the marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/canonical_json.h"
#include "base/json.h"
#include "common/sensitive_content.h"
#include "fuzz_support.h"
#include "zurirorer/ledger.h"
#include "zurirorer/redaction.h"
#include "zurirorer/values.h"

namespace {

using talix::fuzz::check;
using talix::fuzz::same_value;
namespace zurirorer = talix::zurirorer;

// A body writes, reads back equal, and writes again to the same bytes.
void round_trip(const zurirorer::WorkEventBody& body) {
    const auto written = zurirorer::write_body(body);
    check(written.has_value(), "an accepted body cannot be written");
    const auto again = zurirorer::read_body_text(*written);
    check(again.has_value() && *again == body, "a written body does not read back equal");
    const auto rewritten = zurirorer::write_body(*again);
    check(rewritten.has_value() && *rewritten == *written, "a body's written form is not stable");
}

void check_redacted(const talix::json::Value& value) {
    if (value.is_string()) {
        check(!talix::sensitive_content::contains_sensitive_content(value.get_ref<const std::string&>()),
              "a redacted string still holds a credential");
    } else if (value.is_array()) {
        for (const auto& element : value) check_redacted(element);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (zurirorer::sensitive_key(key))
                check(member == talix::json::Value(std::string(zurirorer::REDACTED)),
                      "a sensitive member kept its value");
            else
                check_redacted(member);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto body = zurirorer::read_body_text(text)) round_trip(*body);

    const auto parsed = talix::json::parse_strict(text);
    if (!parsed) return 0;
    if (const auto body = zurirorer::read_body(*parsed)) round_trip(*body);
    if (const auto request = zurirorer::read_append_request(*parsed)) round_trip(request->event);

    std::uint64_t count = 0;
    const talix::json::Value redacted = zurirorer::sanitize_value(*parsed, count);
    check_redacted(redacted);
    const auto canonical = talix::json::canonical_json(redacted);
    check(canonical.has_value(), "a redacted value cannot be written");
    const auto reread = talix::json::parse_strict(*canonical);
    check(reread.has_value() && same_value(*reread, redacted), "a redacted value does not read back equal");
    if (count == 0) check(same_value(redacted, *parsed), "a value changed without a redaction counted");
    return 0;
}
