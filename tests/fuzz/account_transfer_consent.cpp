// Fuzz target: the consent rules of a transfer step
// (account_transfer/consent/consent.h): the password constructor and the
// sign-in name, transfer id and display name predicates, with the
// properties each rule promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/consent/consent.h"
#include "fuzz_support.h"

namespace consent = talix::account_transfer::consent;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto password = consent::Password::make(std::string(text));
    const bool password_ok = size >= 1 && size <= 1024 && text.find('\0') == std::string_view::npos;
    check(password.has_value() == password_ok, "a password is 1 to 1024 bytes without NUL");
    if (password) check(password->reveal() == text, "a password is kept untrimmed");

    if (consent::valid_transfer_id(text)) {
        check(text.starts_with("aat_") && size >= 4 && size <= 72, "an id has the prefix and its length");
        check(std::all_of(text.begin(), text.end(),
                          [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '_';
                          }),
              "an id has only letters, digits, '-' and '_'");
    }
    if (consent::valid_login(text)) {
        check(text.find('\0') == std::string_view::npos, "a sign-in name has no NUL");
        check(std::string_view(text).find('\t') == std::string_view::npos ||
                  text.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos,
              "a sign-in name is not white space alone");
    }
    if (consent::valid_display_name(text)) check(size > 0, "a display name is not empty");
    return 0;
}
