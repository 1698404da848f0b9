// Fuzz target: the vault's and the node keys' command input records read
// from the page's JSON text (vault/commands.h), the first byte choosing the
// record. Every accepted record writes back to a text that reads as the same
// record, and the strict reader never accepts an unknown key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "vault/commands.h"

namespace {

using talix::fuzz::check;
namespace dispatcher = talix::dispatcher;

template <class T>
void round_trip(std::string_view text) {
    auto read = dispatcher::read_text<T>(text);
    if (!read) return;
    auto written = dispatcher::write_text(*read);
    check(written.has_value(), "an accepted record did not write");
    auto again = dispatcher::read_text<T>(*written);
    check(again.has_value(), "a written record did not read back");
    check(dispatcher::write_text(*again).value_or("") == *written, "a record changed on its round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace v = talix::vault;
    switch (data[0] % 10) {
        case 0: round_trip<v::VaultAuthorityIntent>(text); break;
        case 1: round_trip<v::CreateApiVaultEntryCommandInput>(text); break;
        case 2: round_trip<v::UpdateApiVaultEntryCommandInput>(text); break;
        case 3: round_trip<v::EntryRevisionCommandInput>(text); break;
        case 4: round_trip<v::RetryApiVaultCleanupCommandInput>(text); break;
        case 5: round_trip<v::ClaimApiVaultLegacyCommandInput>(text); break;
        case 6: round_trip<v::RevealApiVaultEntryCommandInput>(text); break;
        case 7: round_trip<v::MintNodeAgentKeyCommandInput>(text); break;
        case 8: round_trip<v::MutateNodeAgentKeyCommandInput>(text); break;
        default: round_trip<v::ListNodeAgentKeysCommandInput>(text); break;
    }
    return 0;
}
