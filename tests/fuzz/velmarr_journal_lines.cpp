// Fuzzes the fold of a stream journal (lines a crashed writer may have torn
// anywhere) into a session record, fed in two pieces split where the first
// byte says: the folded events keep strictly ascending seq values above the
// record's starting nextSeq, all of this session, and nextSeq ends at the
// last of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmarr/state/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::velmarr;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min<std::size_t>(data[0], bytes.size());
    SessionRecord record;
    record.session.id = "ses-1";
    record.next_seq = 2;
    StreamJournalFold fold(record);
    if (fold.feed(bytes.substr(0, split))) (void)fold.feed(bytes.substr(split));
    std::uint64_t last = 2;
    for (const auto& event : record.events) {
        const auto seq = event.at("seq").get<std::uint64_t>();
        if (seq <= last || event.at("sessionId") != "ses-1") std::abort();
        last = seq;
    }
    if (record.next_seq != last) std::abort();
    return 0;
}
