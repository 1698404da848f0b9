// The certificate stores that verify the peers of kept handles: the system's
// roots parsed from their bundle once per process (and again only when the
// file is replaced), and for each set of extra authorities a copy of them
// with those added, built once for that set. Parsing the bundle is most of
// what a new handle costs (a few hundred certificates), and a client that
// asks rarely (the account session's refresh) or with a new credential each
// time (a new access token) would otherwise pay it on every request. The
// stores are immutable once built and shared by reference count, so a store
// holding extra authorities only ever verifies transfers that trust exactly
// those. Any thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

struct x509_store_st;

namespace talix::net {

class ExtraTrust;

class RootStores {
public:
    // Stores of extra authorities kept at once; past it the oldest goes (a
    // connection that holds it keeps its reference).
    static constexpr std::size_t MAX_EXTRA_STORES = 8;

    // The roots of the PEM bundle `bundle`; an empty path names libcurl's
    // built-in bundle (the system's roots), or OpenSSL's when libcurl names
    // none.
    explicit RootStores(std::filesystem::path bundle = {});
    ~RootStores();
    RootStores(const RootStores&) = delete;
    RootStores& operator=(const RootStores&) = delete;

    // What a transfer verifies with: these roots and, when set, `trust`.
    // Both must outlive the transfer.
    struct Binding {
        RootStores* roots = nullptr;
        const ExtraTrust* trust = nullptr;
    };
    // Makes `easy` verify its peers against the kept store of `binding`
    // instead of a bundle libcurl would parse itself.
    static void attach(CURL* easy, const Binding& binding);

    // Builds now the store a transfer trusting `trust` (the roots alone when
    // null) would otherwise build on its first connection; false when the
    // roots were never readable or an authority was refused.
    bool prepare(const ExtraTrust* trust);

    // How often the bundle has been parsed.
    std::size_t bundle_reads() const;

private:
    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static CURLcode install(CURL* easy, void* ssl_ctx, void* binding);
    // The store for `trust` (the roots alone when null) with a reference for
    // the caller; null when the roots were never readable.
    x509_store_st* acquire(const ExtraTrust* trust);
    void clear_locked();

    std::filesystem::path m_bundle;
    mutable std::mutex m_mutex;
    x509_store_st* m_roots = nullptr;
    FileStamp m_stamp;
    std::size_t m_reads = 0;
    std::uint64_t m_next_use = 0;
    struct Extra {
        x509_store_st* store;
        std::uint64_t last_use;
    };
    std::map<std::string, Extra> m_extra;  // by the authorities' PEM text
};

}  // namespace talix::net
