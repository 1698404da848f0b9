// Fuzz target: the control channel's request reader (local_control/request).
// Any text gives an action or one of the reader's own sentences (or the
// account reference's, for "from"); an accepted text is one JSON object of
// version 1 whose action is a known name; the same text reads the same way
// twice.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "fuzz_support.h"
#include "local_control/request/request.h"

namespace {

namespace lc = talix::local_control;
using talix::fuzz::check;

const std::set<std::string_view>& sentences() {
    static const std::set<std::string_view> known = {
        lc::INVALID_REQUEST,
        lc::UNSUPPORTED_VERSION,
        lc::UNSUPPORTED_SESSION_FIELDS,
        lc::UNKNOWN_SESSION_ACTION,
        lc::UNSUPPORTED_ACTION,
        lc::MISSING_SOURCE_ACCOUNT,
        lc::DESTINATION_IS_SIGNED_IN,
        lc::SOURCE_LOGIN_REQUIRED,
        lc::DESTINATION_EMAIL_REQUIRED,
        lc::SOURCE_NAME_INVALID,
        lc::TRANSFER_ID_REQUIRED,
        lc::DESTINATION_LOGIN_REQUIRED,
        "A password is required for this step",
        talix::accounts::ref::ACCOUNT_REF_NOT_CANONICAL,
        talix::accounts::ref::ACCOUNT_REF_OUT_OF_RANGE,
    };
    return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = lc::parse_request(text);
    const auto second = lc::parse_request(text);
    check(first.has_value() == second.has_value(), "the same text was read two ways");
    if (!first) {
        check(sentences().contains(first.error()), "a refusal without one of the known sentences");
        check(first.error() == second.error(), "the same text was refused with two sentences");
        return 0;
    }
    talix::json::StrictOptions options;
    options.max_depth = lc::MAX_REQUEST_DEPTH;
    const auto value = talix::json::parse_strict(text, options);
    check(value && value->is_object(), "an accepted request is not one JSON object");
    const auto version = value->find("version");
    check(version != value->end() && *version == 1, "an accepted request is not of version 1");
    const auto action = value->find("action");
    check(action != value->end() && action->is_string(), "an accepted request names no action");
    bool known = false;
    for (auto name : lc::action_names()) known = known || name == action->get<std::string>();
    check(known, "an accepted request names an unknown action");
    return 0;
}
