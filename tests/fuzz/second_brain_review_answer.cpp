// Fuzz target: the conversation review's reader of a provider answer and its
// row checks. Whatever the answer, a row that is accepted quotes its own
// turn's text exactly, names a turn spoken by the owner, and stays within
// the claim and quote limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "second_brain/review.h"

using talix::fuzz::check;
namespace review = talix::second_brain::review;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const std::vector<review::ReviewTurn> batch = {
        {"m.1", "c", "user", "2026-01-01T00:00:00Z", "I always plan my week on Sunday evenings with a notebook."},
        {"m.2", "c", "assistant", "2026-01-01T00:00:01Z", "You plan your week on Sunday evenings, noted for later."},
    };
    auto rows = review::read_answer(answer);
    if (!rows) {
        check(rows.error() == "The reply was not a JSON object." || rows.error() == "The reply was not the expected shape.",
              "a refused answer says why with one of the two sentences");
        return 0;
    }
    std::vector<review::ReviewClaim> accepted;
    for (const auto& row : *rows) {
        auto claim = review::check_row(row, batch, accepted);
        if (!claim) continue;
        check(claim->message_id == "m.1", "only the owner's message is claimed");
        check(batch[0].text.find(claim->quote) != std::string::npos, "the quote is in the message");
        check(talix::unicode::scalar_count(claim->claim) <= 400, "claims stay within 400 characters");
        const auto quote_chars = talix::unicode::scalar_count(claim->quote);
        check(quote_chars >= 8 && quote_chars <= 700, "quotes stay within 8 to 700 characters");
        accepted.push_back(*claim);
    }
    check(accepted.size() <= 1, "one claim per message");
    return 0;
}
