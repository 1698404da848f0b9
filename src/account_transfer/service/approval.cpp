#include "account_transfer/service/approval.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "base/json.h"
#include "crypto/base64.h"

namespace talix::account_transfer::service {
namespace {

using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BigNumCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;

// Whether 32 bytes are the compressed form of a point on edwards25519:
// (y^2 - 1) / (d y^2 + 1) a square mod p, zero only with a clear sign bit.
// Small-order points and encodings of y at or above p decode too; the
// verifier refuses them when a signature is checked.
bool decodes_to_curve_point(const std::array<std::uint8_t, 32>& encoded) {
    std::array<std::uint8_t, 32> big_endian{};
    for (std::size_t i = 0; i < 32; ++i) big_endian[i] = encoded[31 - i];
    const bool sign = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7F;

    BigNumCtx ctx(BN_CTX_new());
    BigNum p(BN_new()), y(BN_new()), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
        e(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
    // p = 2^255 - 19
    if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) return false;
    if (BN_bin2bn(big_endian.data(), 32, y.get()) == nullptr) return false;
    if (BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) != 1) return false;
    // d = -121665 / 121666 mod p
    if (BN_set_word(t.get(), 121666) != 1) return false;
    if (BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) == nullptr) return false;
    if (BN_set_word(d.get(), 121665) != 1 || BN_sub(d.get(), p.get(), d.get()) != 1) return false;
    if (BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_one(one.get()) != 1) return false;
    // u = y^2 - 1, v = d y^2 + 1
    if (BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
    if (BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: x2^((p-1)/2) == 1 for a square.
    if (BN_sub(e.get(), p.get(), one.get()) != 1 || BN_rshift1(e.get(), e.get()) != 1) return false;
    if (BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) != 1) return false;
    return BN_is_one(t.get());
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<crypto::Bytes> segment_bytes(std::string_view segment) {
    auto decoded = crypto::base64url_decode(segment);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::optional<json::Value> segment_json(std::string_view segment) {
    auto bytes = segment_bytes(segment);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(crypto::as_text(*bytes));
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool header_matches(const json::Value& header) {
    return header.is_object() && header.size() == 2 && header == json::Value{{"alg", "EdDSA"}, {"typ", "JWT"}};
}

const json::Value* claim(const json::Value& payload, std::string_view name) {
    auto found = payload.find(std::string(name));
    return found == payload.end() ? nullptr : &*found;
}

std::optional<std::int64_t> signed_seconds(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The text a claim is compared by: a string as it stands, a number in its
// usual decimal form (an integral double keeps ".0", so 7.0 never equals 7).
std::optional<std::string> claim_text(const json::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return json::format_double(value.get<double>());
    if (auto literal = json::number_text_of(value)) return std::string(*literal);
    return std::nullopt;
}

std::string mismatch(std::string_view name) {
    return fmt::format("The approval token does not match this transfer ({})", name);
}

}  // namespace

Result<PinnedKey> PinnedKey::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return fail(std::string(APPROVAL_KEY_INVALID));
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    if (!decodes_to_curve_point(key)) return fail(std::string(APPROVAL_KEY_INVALID));
    return PinnedKey(key);
}

Result<VerifiedApproval> verify_approval(std::string_view token, const PinnedKey& key,
                                         const ApprovalClaims& claims, std::int64_t now) {
    auto invalid = [] { return fail(std::string(APPROVAL_TOKEN_INVALID)); };
    if (token.empty() || token.size() > MAX_APPROVAL_TOKEN_BYTES) return invalid();

    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return invalid();
    const auto second_dot = token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos)
        return invalid();
    const std::string_view header_segment = token.substr(0, first_dot);
    const std::string_view payload_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_segment = token.substr(second_dot + 1);
    if (header_segment.empty() || payload_segment.empty() || signature_segment.empty()) return invalid();

    auto header = segment_json(header_segment);
    if (!header || !header_matches(*header)) return invalid();

    auto signature = segment_bytes(signature_segment);
    if (!signature || signature->size() != crypto_sign_BYTES) return invalid();

    // libsodium's verifier is the strict one: it refuses S >= L, small-order
    // keys and R points, and non-canonical key encodings.
    const std::string_view signed_text = token.substr(0, second_dot);
    if (!sodium_ready()) return invalid();
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.bytes().data()) != 0)
        return invalid();

    auto payload = segment_json(payload_segment);
    if (!payload) return invalid();

    const json::Value* audience = payload->is_object() ? claim(*payload, "aud") : nullptr;
    if (audience == nullptr || !audience->is_string() || audience->get_ref<const std::string&>() != APPROVAL_AUDIENCE)
        return fail(std::string(APPROVAL_WRONG_AUDIENCE));

    const json::Value* expiry = claim(*payload, "exp");
    const auto expires = expiry != nullptr ? signed_seconds(*expiry) : std::nullopt;
    if (!expires || *expires <= now) return fail(std::string(APPROVAL_EXPIRED));

    const std::string source = std::to_string(claims.source_account_id);
    const std::string destination = std::to_string(claims.destination_account_id);
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"transferId", claims.transfer_id},
        {"sourceAccountId", source},
        {"destinationAccountId", destination},
        {"deviceId", claims.device_id},
        {"previewHash", claims.preview_hash},
    };
    for (const auto& [name, want] : expected) {
        const json::Value* value = claim(*payload, name);
        const auto got = value != nullptr ? claim_text(*value) : std::nullopt;
        if (!got || *got != want) return fail(mismatch(name));
    }
    return VerifiedApproval(std::string(claims.transfer_id), SecretString(token));
}

}  // namespace talix::account_transfer::service
