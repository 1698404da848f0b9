// Connections kept between the requests of a client of an outside service:
// libcurl easy handles held idle per destination, each keeping what a new
// handle would have to build again (its open connection, TLS session, DNS
// answers). A handle serves one destination
// only: the origin, the extra authorities it trusts and the credential it
// sends. A request with another credential for the same origin closes the
// handles kept for the old one, so nothing opened for one account or key
// carries a request of another; handles that send no credential are neither
// closed by one that does nor close it. A client whose requests must never be sent
// twice sets CURLOPT_FORBID_REUSE on its lease: libcurl resends a request on a
// fresh connection when a kept one dies before any reply, and without a kept
// connection the handle still saves the TLS session (resumed, not negotiated
// afresh) and the DNS answers. The handles of one destination (origin and
// extra authorities) keep their TLS sessions in one cache, so a new handle
// there (another credential, or none) resumes a session another one
// verified; a new credential for the destination starts a new cache for the
// handles made after it, as a drop does for all. Every lent handle verifies
// its peer against the pool's kept certificate stores (RootStores): the system's roots are
// parsed once for the pool, not once per handle, so a new handle (a new
// credential, a client that asks once in a while) costs no parse. The pool is
// process-wide and any thread may lease; a leased handle belongs to its
// lease's thread until it is returned.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/root_stores.h"

namespace talix::net {

class ExtraTrust;
class SessionShare;

class KeptConnections {
public:
    // Handles kept idle per destination, and in all.
    static constexpr std::size_t MAX_IDLE_PER_DESTINATION = 4;
    static constexpr std::size_t MAX_IDLE = 16;

    // The handles lent for one transfer. A kept handle comes back reset
    // (curl_easy_reset: options cleared, connection and caches kept); the
    // caller sets every option of its transfer again except the trust: the
    // lease has set the handle to verify against the roots and the extra
    // authorities it was asked for (leave CURLOPT_CAINFO, CURLOPT_CAPATH and
    // CURLOPT_SSL_CTX_FUNCTION alone).
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();

        CURL* get() const { return m_easy; }
        // The handle's own multi handle, made at the first ask and kept with
        // the handle: a transfer run through it (to be woken while the peer
        // is silent) finds the connection the last such transfer left open.
        // Null when none can be made. Remove the easy handle from it before
        // the lease ends.
        CURLM* multi();
        // Whether the handle came from the pool (its connection may be open).
        bool reused() const { return m_reused; }
        // Returns the handle to the pool at the end of the lease; without
        // this it is closed.
        void keep() { m_keep = true; }

    private:
        friend class KeptConnections;
        Lease(KeptConnections& pool, std::string key, CURL* easy, CURLM* multi, std::shared_ptr<SessionShare> share,
              bool reused, std::uint64_t generation, const ExtraTrust* trust);
        KeptConnections* m_pool;
        // Outlives the handle, which is closed first.
        std::shared_ptr<SessionShare> m_share;
        // Where the handle's verification callback looks; on the heap, so a
        // moved lease leaves it in place.
        std::unique_ptr<RootStores::Binding> m_binding;
        std::string m_key;
        CURL* m_easy;
        CURLM* m_multi = nullptr;
        bool m_reused;
        std::uint64_t m_generation;
        bool m_keep = false;
    };

    // The pool every client of the program shares.
    static KeptConnections& shared();

    // A pool whose handles trust the roots of `roots_bundle` (empty: the
    // system's).
    explicit KeptConnections(std::filesystem::path roots_bundle = {}) : m_roots(std::move(roots_bundle)) {}
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;
    ~KeptConnections();

    // A handle for a transfer to `url` that trusts `trust` (or only the
    // system's roots) and sends the header lines `credential` (the lines that
    // carry or name the credential; they are never stored, only a keyed hash
    // of them). Fails when `url` has no origin or no handle can be made.
    [[nodiscard]] Result<Lease> lease(std::string_view url, const ExtraTrust* trust,
                                      std::span<const std::string> credential);

    // Builds now, on the caller's thread, what the first transfer trusting
    // `trust` (or only the system's roots) would otherwise build while it
    // connects: the kept store of the roots with those authorities, and the
    // TLS library's own first set-up of a client context. For a client that
    // asks once in a while (the account session's renewal), so that its
    // first request after a start costs what its later ones do. False when
    // the roots cannot be read (a transfer would then fail as it does).
    bool prepare(const ExtraTrust* trust);

    // Closes every kept handle (their connections with them), and every
    // handle lent before the call when its lease ends: a sign-in, sign-out or
    // account switch runs it, so nothing opened before serves a request after.
    void drop_all();

    std::size_t idle_count() const;
    const RootStores& roots() const { return m_roots; }

private:
    // An idle handle; closing it closes the handle before its cache goes.
    struct Idle {
        std::string key;
        std::string destination;  // the key without its credential part
        CURL* easy;
        CURLM* multi;  // null until a transfer of the handle asked for one
        std::shared_ptr<SessionShare> share;
    };
    static void close(std::vector<Idle>& handles);
    void give_back(std::string key, CURL* easy, CURLM* multi, std::shared_ptr<SessionShare> share,
                   std::uint64_t generation);
    // The session cache new handles of `destination` use. Caller holds m_mutex.
    std::shared_ptr<SessionShare> share_for(const std::string& destination);

    RootStores m_roots;
    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 0;  // raised by drop_all
    std::vector<Idle> m_idle;  // oldest first
    // Per destination: what its new handles share (replaced by a new
    // credential and by a drop).
    std::vector<std::pair<std::string, std::shared_ptr<SessionShare>>> m_shares;
};

// The origin ("scheme://host:port", lower case, port filled in) of an http or
// https URL; empty when the URL does not parse.
[[nodiscard]] std::string url_origin(std::string_view url);

}  // namespace talix::net
