// The application/x-www-form-urlencoded codec of query strings and form
// bodies, shared by the OAuth code and the phone link. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talix::common {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The form byte serialisation: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// Name "=" value pairs joined with "&", each encoded as above.
std::string form_urlencode_pairs(const FormPairs& pairs);

// Splits at "&", then at the first "="; "+" reads as a space and "%XX" as
// its byte (a "%" not followed by two hex digits stays). Empty sequences are
// skipped.
FormPairs parse_form_urlencoded(std::string_view text);

}  // namespace talix::common
