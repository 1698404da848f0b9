// The memory field cipher: AES-256-GCM sealing of a record version's
// sensitive fields under one account's 32-byte key, with the version's
// identity as associated data, and keyed opaque bindings from the same key.
// A cipher never changes after construction; holders share it through a
// shared_ptr and any number of threads may use it at once. The key lives in
// a zeroing buffer owned by the cipher and leaves it in no error or output.
// Loading keys from the OS keyring is key_store.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace talix::memory::cipher {

inline constexpr std::string_view SEALED_ALGORITHM = "A256GCM";
inline constexpr std::size_t FIELD_KEY_SIZE = 32;

// What a sealed payload is bound to: the record version that carries it.
// Its canonical JSON text is the payload's associated data, so a payload
// opens only under exactly the context it was sealed with.
struct MemoryCipherContext {
    std::string memory_id;
    std::string event_id;
    std::int64_t revision = 0;
    std::vector<std::string> field_names;

    // The context of a memory record's sealed fields, with the eight field
    // names in their fixed order. Checks nothing.
    static MemoryCipherContext for_sealed_fields(std::string memory_id, std::string event_id,
                                                 std::int64_t revision);

    friend bool operator==(const MemoryCipherContext&, const MemoryCipherContext&) = default;
};

// The associated data of a context: its canonical JSON object with the
// members eventId, fieldNames, memoryId and revision. Fails only with the
// JSON writer's sentence (a text that is not UTF-8).
[[nodiscard]] Result<std::string> canonical_context_bytes(const MemoryCipherContext& context);

struct MemoryFieldCipherRequest {
    MemoryCipherContext context;
    // Opaque bytes to seal; for memory records the canonical JSON text of the
    // sensitive fields.
    SecretString plaintext;
};

// A sealed payload, one text per column of the stored row.
struct MemorySealedFields {
    std::string algorithm;        // "A256GCM"
    std::string key_id;           // the sealing key's id
    std::string nonce;            // 12 bytes, base64url without padding
    std::string ciphertext;       // encrypted bytes then the 16-byte tag, base64url without padding
    std::string ciphertext_hash;  // lower-case hex SHA-256 of the raw ciphertext and tag

    friend bool operator==(const MemorySealedFields&, const MemorySealedFields&) = default;
};

// The seam every caller seals through.
class MemoryFieldCipher {
public:
    virtual ~MemoryFieldCipher() = default;

    // Seals under a fresh random nonce: two seals of one request differ in
    // everything but the key id.
    [[nodiscard]] virtual Result<MemorySealedFields> seal(const MemoryFieldCipherRequest& request) const = 0;
    // The plaintext, which must be UTF-8. Checks the algorithm and key id,
    // the encodings and the ciphertext hash before it decrypts anything.
    [[nodiscard]] virtual Result<SecretString> open(const MemoryCipherContext& context,
                                                    const MemorySealedFields& sealed) const = 0;
    // 64 lower-case hex digits that depend only on the key and the trimmed
    // purpose.
    [[nodiscard]] virtual Result<std::string> derive_opaque_binding(std::string_view purpose) const = 0;
};

class Aes256GcmMemoryFieldCipher final : public MemoryFieldCipher {
public:
    // Keeps the key id as given (blanks included); refuses one that is blank
    // and a key that is not 32 bytes.
    [[nodiscard]] static Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>> from_key(std::string key_id,
                                                                                     SecretBuffer key);

    [[nodiscard]] Result<MemorySealedFields> seal(const MemoryFieldCipherRequest& request) const override;
    [[nodiscard]] Result<SecretString> open(const MemoryCipherContext& context,
                                            const MemorySealedFields& sealed) const override;
    [[nodiscard]] Result<std::string> derive_opaque_binding(std::string_view purpose) const override;

    const std::string& key_id() const noexcept { return m_key_id; }

private:
    Aes256GcmMemoryFieldCipher(std::string key_id, SecretBuffer key)
        : m_key_id(std::move(key_id)), m_key(std::move(key)) {}

    const std::string m_key_id;
    const SecretBuffer m_key;
};

// Stored key text to the 32-byte key: strict base64url without padding, not
// trimmed.
[[nodiscard]] Result<SecretBuffer> decode_key(std::string_view text);

// "<key_id_namespace>." and the first 24 hex digits of SHA-256 of the key.
std::string key_id_for(std::string_view key_id_namespace, const SecretBuffer& key);

}  // namespace talix::memory::cipher
