// Owning aliases for OpenSSL 3 handles, each freed with the library's own free
// function. Include only from .cpp files of this folder so OpenSSL headers stay
// out of the public headers. Any thread; a handle is used by one thread at a time.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/c_handle.h"

namespace talix::crypto {

// Ends the process when OpenSSL fails where only memory exhaustion or a broken
// installation can make it fail (fixed-algorithm digests, the random source).
// Carrying on with an unfinished digest or unfilled random bytes would be worse.
[[noreturn]] void openssl_fatal(const char* what) noexcept;

// Removes, when it goes out of scope, the entries a failed OpenSSL call left on
// this thread's error queue, leaving older entries alone. Other users of the
// queue on the same thread (libcurl's TLS) then never see our stale errors.
class OpensslErrorScope {
public:
    OpensslErrorScope() noexcept { ERR_set_mark(); }
    ~OpensslErrorScope() { ERR_pop_to_mark(); }
    OpensslErrorScope(const OpensslErrorScope&) = delete;
    OpensslErrorScope& operator=(const OpensslErrorScope&) = delete;
};

using EvpMdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpMd = CHandle<EVP_MD, EVP_MD_free>;
using EvpCipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpCipher = CHandle<EVP_CIPHER, EVP_CIPHER_free>;
using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMac = CHandle<EVP_MAC, EVP_MAC_free>;
using EvpMacCtx = CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Bio = CHandle<BIO, BIO_free_all>;
using EcdsaSig = CHandle<ECDSA_SIG, ECDSA_SIG_free>;
using BigNum = CHandle<BIGNUM, BN_free>;
using OsslParamBld = CHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OsslParams = CHandle<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace talix::crypto
