// URLs as the OAuth code reads and writes them: an absolute URL parsed once
// and kept in its normalised parts (lower-case scheme and host, a default
// port dropped, an empty path written "/"), and the
// application/x-www-form-urlencoded encoding of query and form pairs (from
// the common library). Pure functions over libcurl's URL parser; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/form_urlencoded.h"

namespace talix::providers::oauth {

struct ParsedUrl {
    std::string scheme;                  // lower case
    std::string user_info;               // "user:pass@" as written, or empty
    std::string host;                    // lower case; IPv6 in brackets; empty when none
    std::optional<std::uint16_t> port;   // only when written and not the scheme's default
    std::string path;                    // "/" at least for hierarchical URLs
    std::optional<std::string> query;    // without the "?"
    std::optional<std::string> fragment; // without the "#"

    // scheme "://" user info, host, ":" port, path, "?" query, "#" fragment.
    std::string serialize() const;
};

// Parses an absolute URL. The error is the parser's description of the
// fault, never the input.
[[nodiscard]] Result<ParsedUrl> parse_absolute_url(std::string_view text);

// The form codec is shared with the phone link (common/form_urlencoded.h).
using common::FormPairs;
using common::form_urlencode;
using common::form_urlencode_pairs;
using common::parse_form_urlencoded;

}  // namespace talix::providers::oauth
