#include "net/root_stores.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/key_exchange.h"

namespace talix::net {
namespace {

std::filesystem::path builtin_bundle() {
    ensure_curl_initialized();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr && *info->cainfo != '\0') return info->cainfo;
    return X509_get_default_cert_file();
}

// The flags libcurl sets on the store it builds for a transfer that verifies
// its peer (no CRL file, partial chains allowed), so that a kept store
// verifies exactly as libcurl's own would.
void verify_as_libcurl_does(X509_STORE* store) {
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

}  // namespace

RootStores::RootStores(std::filesystem::path bundle)
    : m_bundle(bundle.empty() ? builtin_bundle() : std::move(bundle)) {}

RootStores::~RootStores() {
    std::lock_guard lock(m_mutex);
    clear_locked();
}

void RootStores::clear_locked() {
    for (auto& [pem, extra] : m_extra) X509_STORE_free(extra.store);
    m_extra.clear();
    X509_STORE_free(m_roots);
    m_roots = nullptr;
}

std::size_t RootStores::bundle_reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

X509_STORE* RootStores::acquire(const ExtraTrust* trust) {
    std::lock_guard lock(m_mutex);
    // A bundle replaced on disk (a package upgrade) is read again; one that
    // cannot be read now keeps the roots read before.
    struct stat info {};
    if (::stat(m_bundle.c_str(), &info) == 0) {
        const FileStamp stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
        if (m_roots == nullptr || stamp != m_stamp) {
            X509_STORE* parsed = X509_STORE_new();
            // The queue entries a failed parse leaves are dropped so
            // libcurl's TLS never sees them.
            ERR_set_mark();
            const bool loaded = parsed != nullptr && X509_STORE_load_file(parsed, m_bundle.c_str()) == 1;
            ERR_pop_to_mark();
            ++m_reads;
            if (loaded) {
                verify_as_libcurl_does(parsed);
                clear_locked();
                m_roots = parsed;
                m_stamp = stamp;
            } else {
                X509_STORE_free(parsed);
            }
        }
    }
    if (m_roots == nullptr) return nullptr;
    if (trust == nullptr) {
        X509_STORE_up_ref(m_roots);
        return m_roots;
    }
    auto found = m_extra.find(trust->pem());
    if (found == m_extra.end()) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        STACK_OF(X509)* roots = X509_STORE_get1_all_certs(m_roots);
        bool copied = roots != nullptr;
        for (int i = 0; copied && i < sk_X509_num(roots); ++i)
            copied = X509_STORE_add_cert(store, sk_X509_value(roots, i)) == 1;
        sk_X509_pop_free(roots, X509_free);
        if (!copied || !trust->add_to(store)) {
            X509_STORE_free(store);
            return nullptr;
        }
        verify_as_libcurl_does(store);
        if (m_extra.size() >= MAX_EXTRA_STORES) {
            auto oldest = m_extra.begin();
            for (auto it = m_extra.begin(); it != m_extra.end(); ++it)
                if (it->second.last_use < oldest->second.last_use) oldest = it;
            X509_STORE_free(oldest->second.store);
            m_extra.erase(oldest);
        }
        found = m_extra.emplace(trust->pem(), Extra{store, 0}).first;
    }
    found->second.last_use = ++m_next_use;
    X509_STORE_up_ref(found->second.store);
    return found->second.store;
}

bool RootStores::prepare(const ExtraTrust* trust) {
    X509_STORE* store = acquire(trust);
    if (store == nullptr) return false;
    X509_STORE_free(store);
    return true;
}

CURLcode RootStores::install(CURL*, void* ssl_ctx, void* binding_pointer) {
    const auto* binding = static_cast<const Binding*>(binding_pointer);
    X509_STORE* store = binding->roots->acquire(binding->trust);
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    // The context takes the reference acquire gave and lets go of the empty
    // store libcurl made.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    // The context is new for each connection; X25519 is offered first.
    (void)offer_x25519_first(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

void RootStores::attach(CURL* easy, const Binding& binding) {
    // Without a file or folder of roots libcurl parses nothing itself; the
    // callback puts the kept store in the connection's context.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &RootStores::install);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &binding);
}

}  // namespace talix::net
