#include "ondova/public_key.h"

#include <utility>

#include "crypto/base64.h"
#include "crypto/sha256.h"

namespace talix::ondova::identity {

OndovaPublicKey ondova_public_key(std::string key_id, const talix::crypto::Ed25519PublicKey& public_key) {
    const talix::crypto::ByteView raw(public_key);
    // The thumbprint covers the raw bytes, never their text form, so a peer
    // that re-encodes the key still gets the same thumbprint.
    const talix::crypto::Sha256Digest digest = talix::crypto::sha256(raw);
    return OndovaPublicKey{
        std::string(ED25519_ALGORITHM),
        std::move(key_id),
        talix::crypto::base64url_encode(raw),
        talix::crypto::hex_lower(talix::crypto::ByteView(digest)),
    };
}

}  // namespace talix::ondova::identity
