// Extra certificate authorities for one service (a private deployment, or a
// test's throwaway CA), trusted in addition to the system's roots, never
// instead of them. The certificates are read once from a PEM file and added
// to the store libcurl has built from the system's roots, for each connection
// of a transfer that uses them; a kept handle gets them from the kept store
// of the roots with these added (RootStores, through its lease). Immutable
// after load; any thread may attach it to its own handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

struct x509_store_st;

namespace talix::net {

class ExtraTrust {
public:
    // The certificates of a PEM file. Fails with a sentence naming the file
    // when it cannot be read or holds no certificate.
    [[nodiscard]] static Result<ExtraTrust> load(const std::filesystem::path& pem_file);

    // Makes `easy` trust these authorities as well as the roots it already
    // trusts. Keep the object alive until the transfer has ended.
    void attach(CURL* easy) const;

    // Adds the certificates to `store`; false when the store refused one.
    [[nodiscard]] bool add_to(x509_store_st* store) const;

    // The PEM text the authorities were read from.
    const std::string& pem() const { return m_pem; }

    std::size_t certificate_count() const { return m_count; }

private:
    ExtraTrust(std::string pem, std::size_t count) : m_pem(std::move(pem)), m_count(count) {}
    static CURLcode add_to_store(CURL* easy, void* ssl_ctx, void* self);

    std::string m_pem;
    std::size_t m_count = 0;
};

}  // namespace talix::net
