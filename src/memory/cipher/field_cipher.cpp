#include "memory/cipher/field_cipher.h"

#include <array>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace talix::memory::cipher {

namespace {

namespace tc = talix::crypto;

constexpr std::string_view BINDING_DOMAIN = "talix.memory.opaque-binding.v1\n";
constexpr std::size_t KEY_ID_DIGITS = 24;

// Decoded bytes that may be key material: copied into a zeroing buffer and
// wiped where they were.
SecretBuffer take_secret(tc::Bytes& bytes) {
    SecretBuffer secret(bytes);
    secure_zero(bytes.data(), bytes.size());
    return secret;
}

}  // namespace

MemoryCipherContext MemoryCipherContext::for_sealed_fields(std::string memory_id, std::string event_id,
                                                           std::int64_t revision) {
    return MemoryCipherContext{
        .memory_id = std::move(memory_id),
        .event_id = std::move(event_id),
        .revision = revision,
        .field_names = {"title", "markdown", "data", "tags", "links", "projectId", "threadId", "correctionOf"},
    };
}

Result<std::string> canonical_context_bytes(const MemoryCipherContext& context) {
    json::Value object = json::Value::object();
    object["memoryId"] = context.memory_id;
    object["eventId"] = context.event_id;
    object["revision"] = context.revision;
    object["fieldNames"] = context.field_names;
    return json::canonical_json_unsigned_exponent(object);
}

Result<SecretBuffer> decode_key(std::string_view text) {
    auto decoded = tc::base64url_decode(text);
    if (!decoded) return fail("memory field cipher key encoding is invalid");
    const bool right_size = decoded->size() == FIELD_KEY_SIZE;
    SecretBuffer key = take_secret(*decoded);
    if (!right_size) return fail("memory field cipher key length is invalid");
    return key;
}

std::string key_id_for(std::string_view key_id_namespace, const SecretBuffer& key) {
    std::string id(key_id_namespace);
    id += '.';
    id += tc::hex_lower(tc::sha256(key.reveal())).substr(0, KEY_ID_DIGITS);
    return id;
}

Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>> Aes256GcmMemoryFieldCipher::from_key(std::string key_id,
                                                                                       SecretBuffer key) {
    if (unicode::trim_whitespace(key_id).empty()) return fail("memory field cipher keyId is required");
    if (key.size() != FIELD_KEY_SIZE) return fail("memory field cipher key length is invalid");
    return std::shared_ptr<Aes256GcmMemoryFieldCipher>(
        new Aes256GcmMemoryFieldCipher(std::move(key_id), std::move(key)));
}

Result<MemorySealedFields> Aes256GcmMemoryFieldCipher::seal(const MemoryFieldCipherRequest& request) const {
    // Every seal draws its own nonce; a counted or derived one could repeat
    // under the same key across processes, which breaks GCM outright.
    const tc::Bytes nonce = tc::random_bytes(tc::AES_GCM_NONCE_SIZE);
    const std::string associated_data = TRY(canonical_context_bytes(request.context));
    auto sealed = tc::aes256_gcm_seal(m_key.reveal(), nonce, tc::as_bytes(request.plaintext.reveal()),
                                      tc::as_bytes(associated_data));
    if (!sealed) return fail("memory field encryption failed");
    MemorySealedFields out;
    out.algorithm = std::string(SEALED_ALGORITHM);
    out.key_id = m_key_id;
    out.nonce = tc::base64url_encode(nonce);
    out.ciphertext = tc::base64url_encode(*sealed);
    out.ciphertext_hash = tc::hex_lower(tc::sha256(*sealed));
    return out;
}

Result<SecretString> Aes256GcmMemoryFieldCipher::open(const MemoryCipherContext& context,
                                                      const MemorySealedFields& sealed) const {
    // A payload of another key is refused by its id, before any decoding, so
    // a wrong key never shows up as an authentication failure.
    if (sealed.algorithm != SEALED_ALGORITHM || sealed.key_id != m_key_id) {
        return fail("memory sealed fields do not match the active cipher key");
    }
    auto nonce = tc::base64url_decode(sealed.nonce);
    if (!nonce) return fail("memory sealed nonce is invalid");
    if (nonce->size() != tc::AES_GCM_NONCE_SIZE) return fail("memory sealed nonce length is invalid");
    auto ciphertext = tc::base64url_decode(sealed.ciphertext);
    if (!ciphertext) return fail("memory sealed ciphertext is invalid");
    if (tc::hex_lower(tc::sha256(*ciphertext)) != sealed.ciphertext_hash) {
        return fail("memory sealed ciphertext hash mismatch");
    }
    const std::string associated_data = TRY(canonical_context_bytes(context));
    auto plaintext = tc::aes256_gcm_open(m_key.reveal(), *nonce, *ciphertext, tc::as_bytes(associated_data));
    if (!plaintext) return fail("memory field decryption failed authentication");
    const bool utf8 = unicode::is_valid_utf8(tc::as_text(*plaintext));
    SecretBuffer bytes = take_secret(*plaintext);
    if (!utf8) return fail("memory decrypted fields are not UTF-8");
    return SecretString(tc::as_text(bytes.reveal()));
}

Result<std::string> Aes256GcmMemoryFieldCipher::derive_opaque_binding(std::string_view purpose) const {
    const std::string_view trimmed = unicode::trim_whitespace(purpose);
    if (trimmed.empty()) return fail("memory field cipher binding purpose is required");
    std::string message(BINDING_DOMAIN);
    message += trimmed;
    tc::HmacSha256 mac = tc::hmac_sha256(m_key.reveal(), tc::as_bytes(message));
    std::string binding = tc::hex_lower(tc::sha256(tc::ByteView(mac)));
    secure_zero(mac.data(), mac.size());
    return binding;
}

}  // namespace talix::memory::cipher
