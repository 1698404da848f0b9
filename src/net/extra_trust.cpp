#include "net/extra_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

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

// The file a load read last, by where it is and how it stood then: a
// client that loads its authority for every request (the account session's
// renewal among them) decodes the certificates once, and again only when
// the file is replaced or changed.
struct LoadedFile {
    std::filesystem::path path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    std::string pem;
    std::size_t count = 0;
};

std::optional<LoadedFile> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    LoadedFile out;
    out.path = path;
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.inode = static_cast<std::uint64_t>(info.st_ino);
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return out;
}

bool same_file(const LoadedFile& a, const LoadedFile& b) {
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

std::mutex loaded_mutex;
std::optional<LoadedFile> last_loaded;  // guarded by loaded_mutex

}  // namespace

Result<ExtraTrust> ExtraTrust::load(const std::filesystem::path& pem_file) {
    auto stamp = stamp_of(pem_file);
    if (stamp) {
        std::lock_guard lock(loaded_mutex);
        if (last_loaded && same_file(*last_loaded, *stamp)) return ExtraTrust(last_loaded->pem, last_loaded->count);
    }
    std::ifstream in(pem_file, std::ios::binary);
    if (!in) return fail(fmt::format("the certificate authority file {} cannot be read", pem_file.string()));
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("the certificate authority file {} cannot be read", pem_file.string()));
    const std::size_t count = for_each_certificate(pem, [](X509*) { return true; });
    if (count == 0) return fail(fmt::format("the certificate authority file {} holds no certificate", pem_file.string()));
    // Kept only when the file stood the same before and after the read, so
    // a file written meanwhile is read again next time.
    if (stamp) {
        if (auto after = stamp_of(pem_file); after && same_file(*after, *stamp)) {
            stamp->pem = pem;
            stamp->count = count;
            std::lock_guard lock(loaded_mutex);
            last_loaded = std::move(*stamp);
        }
    }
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
