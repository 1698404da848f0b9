#include "net/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace talix::net {
namespace {

// OpenSSL 3.0's built-in list (its "supported_groups_default"), which 3.0
// to 3.4 cannot name otherwise; from 3.5 on the list is "DEFAULT".
constexpr const char* DEFAULT_GROUPS_BEFORE_3_5 =
    "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";
constexpr unsigned long OPENSSL_3_5 = 0x30500000UL;

}  // namespace

bool offer_x25519_first(SSL_CTX* ctx) {
    if (ctx == nullptr) return false;
    // The library loaded, not the headers built against: a newer libssl
    // knows groups (and a list syntax) an older one does not.
    const char* groups = OpenSSL_version_num() >= OPENSSL_3_5 ? "DEFAULT" : DEFAULT_GROUPS_BEFORE_3_5;
    // A list the library refuses leaves the context's list as it was; its
    // error entries are dropped so the handshake never sees them.
    ERR_set_mark();
    const bool set = SSL_CTX_set1_groups_list(ctx, groups) == 1;
    ERR_pop_to_mark();
    return set;
}

}  // namespace talix::net
