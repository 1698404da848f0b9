// Fuzzes the body an earlier phone build posts to the android-sync import:
// the payload taken from it and completed for the authenticated device. An
// accepted payload always names that device, is marked "sync_recent" and
// has a bridge URL; a refusal is one line starting "Invalid Ondova sync
// payload: "; a device the body names by another (trimmed) id is never
// accepted; a device made here has a trimmed, non-blank label.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/listener/android_sync_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    constexpr std::string_view DEVICE = "device.legacy.fuzz";
    auto body = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!body) return 0;
    auto payload = ondova::listener::complete_ondova_sync_payload(*body, DEVICE);
    if (!payload) {
        fuzz::check(payload.error().starts_with(ondova::listener::INVALID_SYNC_PAYLOAD), "the refusal's prefix");
        fuzz::check(payload.error().find('\n') == std::string::npos, "a refusal is one line");
        return 0;
    }
    fuzz::check(payload->device.has_value() && payload->device->id.has_value(), "a device with an id");
    fuzz::check(unicode::trim_whitespace(*payload->device->id) == DEVICE, "only the authenticated device");
    fuzz::check(payload->pairing_status == std::optional<std::string>("sync_recent"), "always sync_recent");
    fuzz::check(payload->bridge_base_url.has_value(), "a bridge URL");
    const bool wrapped = body->is_object() && body->contains("payload");
    const json::Value& source = wrapped ? (*body)["payload"] : *body;
    if (source.is_object() && !source.contains("device")) {
        // The device made here: labelled by deviceName trimmed, never blank.
        fuzz::check(payload->device->label.has_value(), "a label");
        const std::string& label = *payload->device->label;
        fuzz::check(!label.empty() && unicode::trim_whitespace(label) == label, "a trimmed, non-blank label");
    }
    return 0;
}
