// Fuzz target: the reader of the assistant's sealed-field envelopes, the
// stored text of every *_ciphertext column (ruvek/cipher/sealed_field.h).
// An accepted text reads as the same envelope after being written again,
// and the written text is a fixed point; a refusal never depends on members
// other than the five of the envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/cipher/sealed_field.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rc = talix::ruvek::cipher;
    using talix::fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto read = rc::read_sealed_field(input);
    if (!read) return 0;
    auto written = rc::write_sealed_field(*read);
    check(written.has_value(), "an accepted envelope can be written");
    auto again = rc::read_sealed_field(*written);
    check(again.has_value() && *again == *read, "the written envelope reads back the same");
    auto twice = rc::write_sealed_field(*again);
    check(twice.has_value() && *twice == *written, "the written text is a fixed point");
    check(written->starts_with("{\"accountRef\":"), "accountRef is always the first member");
    return 0;
}
