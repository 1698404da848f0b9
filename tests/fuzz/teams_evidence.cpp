// Fuzz target: the three payload readers of the Teams attempt evidence
// (teams/performance.h), the first input byte choosing the reader. Anything
// is accepted or refused with the reader's one sentence; an accepted
// payload writes compact with every key and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "teams/performance.h"

using talix::fuzz::check;
namespace performance = talix::teams::performance;

template <class T>
void round_trip(const talix::Result<T>& read, std::string_view sentence) {
    if (!read) {
        check(read.error() == sentence, "a refusal with another sentence");
        return;
    }
    auto written = talix::dispatcher::write_text(*read);
    check(written.has_value(), "an accepted payload could not be written");
    auto again = talix::dispatcher::read_text<T>(*written);
    check(again.has_value() && *again == *read, "a written payload read back differently");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            round_trip(performance::read_attempt_payload(text), performance::INVALID_ATTEMPT);
            break;
        case 1:
            round_trip(performance::read_finish_payload(text), performance::INVALID_FINISH);
            break;
        default:
            round_trip(performance::read_review_payload(text), performance::INVALID_REVIEW);
            break;
    }
    return 0;
}
