// Fuzzes the readers of text that comes back from the OS keyring for the
// session cleanup: staging records (then their validation, serialisation and
// a second read, which must agree) and escrowed unbound secrets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session_cleanup/staging_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::session_cleanup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = staging_record_from_json(text)) {
        (void)validate_account_session_cleanup_staging_record(*record);
        if (auto written = staging_record_to_json(*record)) {
            auto again = staging_record_from_json(written->reveal());
            if (!again || !(*again == *record)) std::abort();
        }
    }
    if (auto secret = unbound_secret_from_json(text)) {
        if (auto written = unbound_secret_to_json(*secret)) {
            auto again = unbound_secret_from_json(written->reveal());
            if (!again || !(*again == *secret)) std::abort();
        }
    }
    return 0;
}
