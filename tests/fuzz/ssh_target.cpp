// Fuzz target: the ssh target validator (machines/ssh.h). What it accepts is
// handed to ssh as one argument, so it must be one word ssh cannot take for
// an option: not empty, not starting with "-", holding no white space and no
// control character (C0, DEL, C1) as ICU decodes the UTF-8. It is cut from
// the input unchanged, and accepting it again gives it back.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "machines/ssh.h"

namespace {

using talix::fuzz::check;

bool one_plain_word(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;  // ill-formed: neither white space nor a control character
        if (u_isUWhiteSpace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto target = talix::machines::validate_ssh_target(raw);
    if (!target) return 0;
    check(!target->empty(), "an empty ssh target was accepted");
    check(target->front() != '-', "an ssh target that reads as an option was accepted");
    check(one_plain_word(*target), "an ssh target with white space or a control character was accepted");
    check(raw.find(*target) != std::string_view::npos, "the accepted ssh target is not a part of the input");
    const auto again = talix::machines::validate_ssh_target(*target);
    check(again && *again == *target, "an accepted ssh target is not accepted unchanged");
    return 0;
}
