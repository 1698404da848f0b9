#include "net/extra_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "base/c_handle.h"

namespace talix::net {
namespace {

using Bio = CHandle<BIO, BIO_free>;
using X509Cert = CHandle<X509, X509_free>;

// Each certificate of the PEM text, in order; the count of those read.
std::size_t for_each_certificate(const std::string& pem, const std::function<bool(X509*)>& visit) {
    // The queue entries a parse leaves behind (the end of the text reads as
    // an error) are dropped so libcurl's TLS never sees them.
    ERR_set_mark();
    std::size_t count = 0;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        X509Cert certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        ++count;
        if (!visit(certificate.get())) break;
    }
    ERR_pop_to_mark();
    return count;
}

}  // namespace

Result<ExtraTrust> ExtraTrust::load(const std::filesystem::path& pem_file) {
    std::ifstream in(pem_file, std::ios::binary);
    if (!in) return fail(fmt::format("the certificate authority file {} cannot be read", pem_file.string()));
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("the certificate authority file {} cannot be read", pem_file.string()));
    const std::size_t count = for_each_certificate(pem, [](X509*) { return true; });
    if (count == 0) return fail(fmt::format("the certificate authority file {} holds no certificate", pem_file.string()));
    return ExtraTrust(std::move(pem), count);
}

bool ExtraTrust::add_to(X509_STORE* store) const {
    bool added = true;
    for_each_certificate(m_pem, [&](X509* certificate) {
        // A certificate the store already holds is not an error in OpenSSL 3.
        added = X509_STORE_add_cert(store, certificate) == 1;
        return added;
    });
    return added;
}

CURLcode ExtraTrust::add_to_store(CURL*, void* ssl_ctx, void* self_pointer) {
    const auto* self = static_cast<const ExtraTrust*>(self_pointer);
    // libcurl calls this after it has loaded the system's roots into the
    // context's store; the extra authorities join them there.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    return self->add_to(store) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void ExtraTrust::attach(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ExtraTrust::add_to_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // libcurl keeps the parsed store of the system's roots with the handle
    // for its later transfers; the extra authorities are added to that
    // store, so a handle that may later carry a transfer without them must
    // parse its own.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

}  // namespace talix::net
