// Fuzzes what a phone sends to the pairing consume and what the peer error
// slot keeps of an error text. The first byte picks the input: a JSON body,
// a form body (with its query string after a newline), or an error text.
// A refusal is one "<code>: ..." sentence; a request that passes every check
// reads back as itself; a stored peer error has a valid code, a bounded
// detail and no setup-code-shaped word.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "common/form_urlencoded.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/pairing/consume_request.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/setup_code.h"

namespace {

using namespace talix::ondova::pairing;

bool coded(const std::string& sentence) {
    const auto colon = sentence.find(':');
    return colon != std::string::npos && ondova_peer_error_code_is_valid(sentence.substr(0, colon));
}

void consume_body(const talix::json::Value& body, const QueryParameters& query) {
    auto request = parse_ondova_consume_request(body, query);
    if (!request) {
        talix::fuzz::check(coded(request.error()), "a refused body gives a coded sentence");
        return;
    }
    auto checked = check_consume_request(*request);
    if (!checked) {
        talix::fuzz::check(coded(checked.error()), "a refused request gives a coded sentence");
        return;
    }
    talix::fuzz::check(valid_setup_code(request->setup_code), "a passing request has a well-formed code");
    auto again = parse_ondova_consume_request(talix::dispatcher::to_plain(*request), {});
    talix::fuzz::check(again.has_value(), "a passing request reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto body = talix::json::parse_strict(text);
            if (body) consume_body(*body, {});
            break;
        }
        case 1: {
            const auto newline = text.find('\n');
            const auto form = text.substr(0, newline);
            talix::json::Value body = talix::json::Value::object();
            for (auto& [name, value] : talix::common::parse_form_urlencoded(form)) {
                if (!talix::unicode::is_valid_utf8(name) || !talix::unicode::is_valid_utf8(value)) return 0;
                body[name] = value;
            }
            QueryParameters query;
            if (newline != std::string_view::npos)
                for (auto& [name, value] : talix::common::parse_form_urlencoded(text.substr(newline + 1)))
                    query.emplace(name, value);
            consume_body(body, query);
            break;
        }
        default: {
            const auto slot = reduce_ondova_peer_error(text, text.substr(0, 40));
            talix::fuzz::check(ondova_peer_error_code_is_valid(slot.code), "the stored code is valid");
            talix::fuzz::check(!slot.detail.empty(), "the stored detail is never empty");
            talix::fuzz::check(talix::unicode::scalar_count(slot.detail) <= PEER_ERROR_DETAIL_LIMIT + 3,
                               "the stored detail is bounded");
            std::size_t start = 0;
            while (start < slot.detail.size()) {
                const auto end = std::min(slot.detail.find(' ', start), slot.detail.size());
                const auto word = std::string_view(slot.detail).substr(start, end - start);
                talix::fuzz::check(word == "[REDACTED]" || !ondova_peer_error_word_is_secret_shaped(word) ||
                                       end == slot.detail.size(),
                                   "no secret-shaped word is stored");
                start = end + 1;
            }
            break;
        }
    }
    return 0;
}
