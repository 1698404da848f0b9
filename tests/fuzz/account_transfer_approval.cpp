// Fuzz target: the check of the account service's signed transfer approval
// (account_transfer/service/approval.h). The input is the token text; the
// key is fixed, so only a token it signed can pass, and a passing token
// must come back byte for byte.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/service/approval.h"
#include "fuzz_support.h"

namespace {

namespace service = talix::account_transfer::service;
using talix::fuzz::check;

const service::PinnedKey& fixed_key() {
    static const service::PinnedKey key = [] {
        check(sodium_init() >= 0, "libsodium starts");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        return service::PinnedKey::from_bytes(public_key).value();
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    const std::string preview(64, 'a');
    const service::ApprovalClaims claims{"aat_fuzz", "talix-os-desktop", preview, 7, 9};
    auto result = service::verify_approval(token, fixed_key(), claims, 1000);
    if (result) {
        check(result->token() == token, "a verified token is kept as it came");
        check(result->transfer_id() == "aat_fuzz", "a verified approval names the expected transfer");
        check(!token.empty() && token.size() <= service::MAX_APPROVAL_TOKEN_BYTES, "size is bounded");
    } else {
        check(!result.error().empty(), "a refusal has a sentence");
    }
    if (size == 32) (void)service::PinnedKey::from_bytes(std::span<const std::uint8_t>(data, size));
    return 0;
}
