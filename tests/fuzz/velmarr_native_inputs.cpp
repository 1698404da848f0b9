// Fuzz target: what the page hands a native Velmarr turn: the shared image
// (velmarr/backends/vision.h) and the conversation's messages
// (velmarr/backends/native_messages.h). The first byte picks the reader.
// An accepted image input writes back and reads as itself; an accepted image
// is a JPEG envelope within the size limit whose data URL is the canonical
// Base64 of its bytes. Accepted messages write back and read as themselves;
// the instruction taken from them is a trimmed, non-blank user message and
// the transcript holds only user and assistant lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "fuzz_support.h"
#include "velmarr/backends/native_messages.h"
#include "velmarr/backends/vision.h"

using talix::fuzz::check;
using talix::velmarr::VelmarrNativeMessage;
using talix::velmarr::vision::VisionInput;

namespace {

void image(std::string_view text) {
    auto input = talix::dispatcher::read_text<VisionInput>(text);
    if (!input) return;
    auto written = talix::dispatcher::write_text(*input);
    check(written.has_value(), "an accepted input could not be written");
    auto again = talix::dispatcher::read_text<VisionInput>(*written);
    check(again.has_value() && again->source == input->source && again->data_url == input->data_url,
          "a written input read back differently");
    auto jpeg = talix::velmarr::vision::checked_jpeg("codex", *input);
    if (!jpeg) return;
    check(input->data_url.size() <= talix::velmarr::vision::MAX_DATA_URL_BYTES, "an image over the limit passed");
    check(jpeg->size() >= 4 && (*jpeg)[0] == 0xFF && (*jpeg)[1] == 0xD8 && (*jpeg)[2] == 0xFF &&
              (*jpeg)[jpeg->size() - 2] == 0xFF && jpeg->back() == 0xD9,
          "an accepted image is not a JPEG envelope");
    check(input->data_url == "data:image/jpeg;base64," + talix::crypto::base64_encode(*jpeg),
          "an accepted data URL is not the canonical encoding of its bytes");
    check(!talix::velmarr::vision::checked_jpeg("grok-cli", *input).has_value(), "grok-cli took an image");
}

void messages(std::string_view text) {
    auto read = talix::dispatcher::read_text<std::vector<VelmarrNativeMessage>>(text);
    if (!read) return;
    auto written = talix::dispatcher::write_text(*read);
    check(written.has_value(), "accepted messages could not be written");
    auto again = talix::dispatcher::read_text<std::vector<VelmarrNativeMessage>>(*written);
    check(again.has_value() && *again == *read, "written messages read back differently");
    auto taken = talix::velmarr::native_instruction(*read);
    if (!taken) {
        check(taken.error() == "Velmarr needs a message to answer.", "an unexpected refusal");
        return;
    }
    check(!taken->instruction.empty() && talix::unicode::trim_whitespace(taken->instruction) == taken->instruction,
          "the instruction is blank or untrimmed");
    bool found = false;
    for (const auto& message : *read)
        found = found || (message.role == "user" && message.content.find(taken->instruction) != std::string::npos);
    check(found, "the instruction is no user message");
    std::size_t start = 0;
    while (!taken->transcript.empty() && start <= taken->transcript.size()) {
        const std::string_view rest = std::string_view(taken->transcript).substr(start);
        check(rest.starts_with("user: ") || rest.starts_with("assistant: "), "a transcript piece of another role");
        const std::size_t next = taken->transcript.find("\n\nuser: ", start + 1);
        const std::size_t next_assistant = taken->transcript.find("\n\nassistant: ", start + 1);
        const std::size_t cut = std::min(next, next_assistant);
        if (cut == std::string::npos) break;
        start = cut + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        messages(text);
    else
        image(text);
    return 0;
}
