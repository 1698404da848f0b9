// Fuzzes what a phone sends to be verified: a public key record (first
// line), a signature text (second line) and the signed JSON value (the
// rest). An accepted key record writes back and reads as itself; an
// accepted base64url text is the one encoding of its bytes; verification
// gives success or one "invalid_pairing_proof" sentence; and under the
// desktop's own key only the desktop's own signature of the value passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/identity/public_key_record.h"
#include "ondova/identity/signature.h"

namespace {

std::string_view take_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::identity;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view key_text = take_line(rest);
    const std::string_view signature_text = take_line(rest);

    const auto key = read_ondova_public_key_text(key_text);
    if (key) {
        fuzz::check(read_ondova_public_key_text(dispatcher::write_text(*key).value()).value() == *key,
                    "a key record reads back equal");
    }
    if (const auto decoded = decode_ondova_base64url(signature_text)) {
        fuzz::check(crypto::base64url_encode(crypto::ByteView(*decoded)) == signature_text,
                    "a base64url text is the one encoding of its bytes");
    }
    const auto value = json::parse_strict(rest);
    if (!value) return 0;
    if (key) {
        const auto checked = verify_ondova_signature(*key, *value, signature_text);
        if (!checked) {
            fuzz::check(checked.error().starts_with("invalid_pairing_proof: ") ||
                            checked.error().starts_with("Unable to canonicalize JSON"),
                        "one verification sentence");
        }
    }

    static const OndovaSigningKey DESKTOP = [] {
        OndovaSigningKey signing{SecretBuffer(crypto::Bytes(32, 0x5a)), {}};
        signing.public_key = crypto::ed25519_public_key(signing.seed.reveal()).value();
        return signing;
    }();
    static const OndovaPublicKey DESKTOP_RECORD = ondova_public_key("key.talix.desktop.fuzz", DESKTOP.public_key);
    const auto signed_record = sign_ondova_value(*value, DESKTOP, "key.talix.desktop.fuzz");
    if (!signed_record) return 0;
    const std::string own = (*signed_record)["value"];
    fuzz::check(verify_ondova_signature(DESKTOP_RECORD, *value, own).has_value(), "the desktop's signature verifies");
    fuzz::check(verify_ondova_signature(DESKTOP_RECORD, *value, signature_text).has_value() == (signature_text == own),
                "only the desktop's signature passes under its key");
    return 0;
}
