// Fuzz target: the image a native turn is given (velmarr/backends/vision.h),
// read as the command argument and checked for a Codex turn. An accepted
// input writes back and reads as itself; an accepted image is a JPEG
// envelope no larger than the data URL allows, and its data URL is exactly
// the prefix and the canonical Base64 of those bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "fuzz_support.h"
#include "velmarr/backends/vision.h"

using talix::fuzz::check;
using talix::velmarr::vision::VisionInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto input = talix::dispatcher::read_text<VisionInput>(text);
    if (!input) return 0;
    auto written = talix::dispatcher::write_text(*input);
    check(written.has_value(), "an accepted input could not be written");
    auto again = talix::dispatcher::read_text<VisionInput>(*written);
    check(again.has_value() && again->source == input->source && again->data_url == input->data_url,
          "a written input read back differently");

    auto jpeg = talix::velmarr::vision::checked_jpeg("codex", *input);
    if (!jpeg) return 0;
    check(input->data_url.size() <= talix::velmarr::vision::MAX_DATA_URL_BYTES, "an image over the limit passed");
    check(jpeg->size() >= 4 && (*jpeg)[0] == 0xFF && (*jpeg)[1] == 0xD8 && (*jpeg)[2] == 0xFF &&
              (*jpeg)[jpeg->size() - 2] == 0xFF && jpeg->back() == 0xD9,
          "an accepted image is not a JPEG envelope");
    check(input->data_url == "data:image/jpeg;base64," + talix::crypto::base64_encode(*jpeg),
          "an accepted data URL is not the canonical encoding of its bytes");
    check(!talix::velmarr::vision::checked_jpeg("grok-cli", *input).has_value(), "grok-cli took an image");
    return 0;
}
