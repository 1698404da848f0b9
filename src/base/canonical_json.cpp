// Canonical JSON over the shared writer: compact layout, byte-ordered members.
#include "base/canonical_json.h"

namespace talix::json {

namespace {

std::string canonical_error_sentence(WriteError error) {
    switch (error) {
        case WriteError::string_not_utf8: return "Unable to canonicalize JSON string: invalid UTF-8";
        case WriteError::key_not_utf8: return "Unable to canonicalize JSON object key: invalid UTF-8";
        case WriteError::binary_value: return "Unable to canonicalize JSON value: binary data has no JSON form";
        case WriteError::discarded_value: return "Unable to canonicalize JSON value: discarded value";
    }
    return "Unable to canonicalize JSON value";
}

WriteOptions canonical_write_options(const CanonicalOptions& options) {
    return WriteOptions{
        .layout = Layout::compact,
        .member_order = MemberOrder::byte_order,
        .exponent_sign = options.exponent_sign,
    };
}

template <class J>
Result<std::string> canonical_text(const J& value, const CanonicalOptions& options) {
    std::string out;
    if (auto written = append_json(out, value, canonical_write_options(options)); !written) {
        return fail(canonical_error_sentence(written.error()));
    }
    return out;
}

}  // namespace

Result<std::string> canonical_json(const Value& value, const CanonicalOptions& options) {
    return canonical_text(value, options);
}

Result<std::string> canonical_json(const Ordered& value, const CanonicalOptions& options) {
    return canonical_text(value, options);
}

Result<void> append_canonical_json(std::string& out, const Value& value, const CanonicalOptions& options) {
    if (auto written = append_json(out, value, canonical_write_options(options)); !written) {
        return fail(canonical_error_sentence(written.error()));
    }
    return {};
}

Result<std::string> canonical_json_unsigned_exponent(const Value& value) {
    return canonical_text(value, CanonicalOptions{.exponent_sign = ExponentSign::negative_only});
}

}  // namespace talix::json
