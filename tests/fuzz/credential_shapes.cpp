// Fuzzes the shared table of credential shapes and the two screens built on
// it. Properties: a text the table finds nothing in comes back unchanged; a
// text it finds a credential in loses bytes when the secret parts are
// replaced by nothing; whatever the table finds, the redaction returns
// "[redacted]" for and the sensitive-content screen says yes to; the
// word-keeping redaction of a UTF-8 text gives UTF-8; an example key id
// found is one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "common/redaction.h"
#include "common/sensitive_content.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (unicode::is_valid_utf8(text))
        fuzz::check(unicode::is_valid_utf8(redact_credentials_in_text(text)),
                    "the words kept around a replaced secret stay whole characters");
    const std::size_t example = credential_shapes::find_example_key_id(text);
    if (example != std::string_view::npos)
        fuzz::check(text.substr(example, credential_shapes::EXAMPLE_KEY_ID_LENGTH).ends_with("EXAMPLE"),
                    "an example key id ends as the documentation's do");
    const bool found = credential_shapes::contains_credential(text);
    const std::string removed = credential_shapes::redact_credentials(text, "");
    if (!found) {
        fuzz::check(removed == text, "a text without a credential is unchanged");
        fuzz::check(credential_shapes::redact_credentials(text, "[REDACTED]") == text,
                    "a text without a credential is unchanged by any replacement");
        return 0;
    }
    fuzz::check(removed.size() < text.size(), "every secret part is replaced");
    fuzz::check(sanitize_text_value(text) == REDACTED_TEXT, "the redaction replaces what the table finds");
    fuzz::check(sensitive_content::contains_sensitive_content(text), "the screen sees what the table finds");
    return 0;
}
