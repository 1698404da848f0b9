// Canonical JSON: the one byte form of a JSON value that every subsystem
// hashes or signs (content hashes, request signatures, installation
// signatures, idempotency receipts). Pure functions; any thread.
//
// The text: no white space; object members in ascending unsigned byte order
// of their UTF-8 names at every depth (a name sorts before every longer name
// it begins); arrays in their order; null members kept; strings escaped as in
// json.h (only '"', '\' and U+0000..U+001F; "/", U+007F, U+2028 and non-ASCII
// raw); unsigned and signed integers as plain decimal; doubles by
// format_double ("1.0", "0.00001", "1e+16", "-0.0"), so the integer 1 and the
// double 1 give different texts; a non-finite double as null.
#pragma once

#include "base/json.h"

namespace talix::json {

struct CanonicalOptions {
    ExponentSign exponent_sign = ExponentSign::always;
};

// Canonical text of a value. Fails only for a string or member name that is
// not valid UTF-8, or for binary data: "Unable to canonicalize JSON string:
// invalid UTF-8", "Unable to canonicalize JSON object key: invalid UTF-8",
// "Unable to canonicalize JSON value: binary data has no JSON form". A value
// read by parse_strict never fails.
[[nodiscard]] Result<std::string> canonical_json(const Value& value,
                                                 const CanonicalOptions& options = {});
// Typed records in declaration order are sorted here, so both overloads give
// the same text for the same members.
[[nodiscard]] Result<std::string> canonical_json(const Ordered& value,
                                                 const CanonicalOptions& options = {});

// Appends the canonical text to `out` (for signing code that builds the
// message in one buffer). Same failures; `out` keeps partial text on failure.
[[nodiscard]] Result<void> append_canonical_json(std::string& out, const Value& value,
                                                 const CanonicalOptions& options = {});

// The variant that writes a positive exponent without "+" ("1e16",
// "1.2345e20"); every other byte as canonical_json, so the two differ only for
// doubles of magnitude 1e16 and above. For memory-ledger hashes that must match
// texts written with that spelling; everything that must equal the continuity
// wire form (envelopes, the memory envelope, signatures, request hashes) uses
// canonical_json.
[[nodiscard]] Result<std::string> canonical_json_unsigned_exponent(const Value& value);

}  // namespace talix::json
