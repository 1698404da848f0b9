#include "net/kept_connections.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/c_handle.h"
#include "base/secret.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/key_exchange.h"

namespace talix::net {

namespace {

using KeptUrl = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

// The key of the credential hashes: random for each run of the program, so a
// hash says nothing outside this process and nothing about the secret.
const std::array<unsigned char, 32>& credential_hash_key() {
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> made{};
        if (RAND_bytes(made.data(), static_cast<int>(made.size())) != 1) made.fill(0);
        return made;
    }();
    return key;
}

// HMAC-SHA-256 of the lines, each followed by a line feed, as hex; empty for
// no lines.
std::string credential_hash(std::span<const std::string> lines) {
    if (lines.empty()) return {};
    std::string joined;
    for (const auto& line : lines) {
        joined += line;
        joined += '\n';
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const auto& key = credential_hash_key();
    const bool made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                           reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), mac, &size) != nullptr;
    secure_wipe(joined);
    if (!made) {
        // A key of its own, never met again: the handle is never shared.
        static std::atomic<std::uint64_t> unhashed{0};
        return "unhashed:" + std::to_string(++unhashed);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += DIGITS[mac[i] >> 4];
        hex += DIGITS[mac[i] & 0xf];
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return hex;
}

}  // namespace

// One TLS session cache for the handles that use it, each of which may be
// on another thread: libcurl takes a lock around every use of the cache and
// of the share itself.
class SessionShare {
public:
    SessionShare() : m_share(curl_share_init()) {
        if (m_share == nullptr) return;
        if (curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SessionShare::lock) != CURLSHE_OK ||
            curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock) != CURLSHE_OK ||
            curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
            curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(m_share);
            m_share = nullptr;
        }
    }
    SessionShare(const SessionShare&) = delete;
    SessionShare& operator=(const SessionShare&) = delete;
    // Every handle that used the cache is closed by now.
    ~SessionShare() {
        if (m_share != nullptr) curl_share_cleanup(m_share);
    }

    // Makes `easy` keep its sessions here (a handle without a cache of this
    // kind keeps its own).
    void attach(CURL* easy) const {
        if (m_share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SessionShare*>(self)->mutex_of(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SessionShare*>(self)->mutex_of(data).unlock();
    }
    std::mutex& mutex_of(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return m_mutexes[index < m_mutexes.size() ? index : 0];
    }

    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_mutexes;
};

std::string url_origin(std::string_view url) {
    ensure_curl_initialized();
    KeptUrl handle(curl_url());
    if (!handle) return {};
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::string origin;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = std::string(scheme) + "://" + host + ":" + port;
        std::transform(origin.begin(), origin.end(), origin.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return origin;
}

KeptConnections::Lease::Lease(KeptConnections& pool, std::string key, CURL* easy, CURLM* multi,
                              std::shared_ptr<SessionShare> share, bool reused, std::uint64_t generation,
                              const ExtraTrust* trust)
    : m_pool(&pool),
      m_share(std::move(share)),
      m_binding(std::make_unique<RootStores::Binding>(RootStores::Binding{&pool.m_roots, trust})),
      m_key(std::move(key)),
      m_easy(easy),
      m_multi(multi),
      m_reused(reused),
      m_generation(generation) {
    RootStores::attach(m_easy, *m_binding);
    if (m_share) m_share->attach(m_easy);
}

KeptConnections::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr)),
      m_share(std::move(other.m_share)),
      m_binding(std::move(other.m_binding)),
      m_key(std::move(other.m_key)),
      m_easy(std::exchange(other.m_easy, nullptr)),
      m_multi(std::exchange(other.m_multi, nullptr)),
      m_reused(other.m_reused),
      m_generation(other.m_generation),
      m_keep(other.m_keep) {}

KeptConnections::Lease::~Lease() {
    if (m_easy == nullptr) return;
    if (m_keep && m_pool != nullptr) {
        m_pool->give_back(std::move(m_key), m_easy, m_multi, std::move(m_share), m_generation);
    } else {
        // The multi handle's connections go first, while the easy handle
        // (and the session cache it uses) are still there.
        if (m_multi != nullptr) curl_multi_cleanup(m_multi);
        curl_easy_cleanup(m_easy);
    }
}

CURLM* KeptConnections::Lease::multi() {
    if (m_multi == nullptr) m_multi = curl_multi_init();
    return m_multi;
}

KeptConnections& KeptConnections::shared() {
    // Never destroyed: clients on other threads may still return handles
    // while the program exits.
    static auto* pool = new KeptConnections;
    return *pool;
}

KeptConnections::~KeptConnections() { drop_all(); }

Result<KeptConnections::Lease> KeptConnections::lease(std::string_view url, const ExtraTrust* trust,
                                                      std::span<const std::string> credential) {
    const std::string origin = url_origin(url);
    if (origin.empty()) return fail("the request URL has no origin");
    // The authorities by their own text: a handle whose store holds extra
    // authorities serves only transfers that trust exactly those.
    std::string destination = origin;
    destination += '\n';
    if (trust != nullptr) destination += trust->pem();
    const std::string hash = credential_hash(credential);
    std::string key = destination + '\n' + hash;

    std::vector<Idle> stale;
    std::optional<Idle> found;
    std::shared_ptr<SessionShare> share;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        generation = m_generation;
        for (auto it = m_idle.end(); it != m_idle.begin();) {
            --it;
            if (!found && it->key == key) {
                found = std::move(*it);
                it = m_idle.erase(it);
            } else if (it->destination == destination && it->key != key && !hash.empty() &&
                       it->key.size() > destination.size() + 1) {
                // Another credential for this destination: the account or the
                // key changed, so what was opened for the old one goes, and
                // the sessions it verified serve no handle made from now on.
                // A handle that sends none (a session renewal, a sign-in) was
                // opened for no account and stays beside one that does, with
                // the TLS sessions its next connection resumes.
                stale.push_back(std::move(*it));
                it = m_idle.erase(it);
            }
        }
        if (!stale.empty()) {
            std::erase_if(m_shares, [&](const auto& entry) { return entry.first == destination; });
        }
        if (!found) share = share_for(destination);
    }
    close(stale);
    if (found) {
        curl_easy_reset(found->easy);
        return Lease(*this, std::move(key), found->easy, found->multi, std::move(found->share), true, generation,
                     trust);
    }
    ensure_curl_initialized();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail("the HTTP client could not be initialised");
    return Lease(*this, std::move(key), easy, nullptr, std::move(share), false, generation, trust);
}

std::shared_ptr<SessionShare> KeptConnections::share_for(const std::string& destination) {
    for (const auto& [kept, share] : m_shares) {
        if (kept == destination) return share;
    }
    // Caches no handle uses any more go first once there are many.
    if (m_shares.size() >= MAX_IDLE) {
        std::erase_if(m_shares, [](const auto& entry) { return entry.second.use_count() == 1; });
        if (m_shares.size() >= MAX_IDLE) m_shares.erase(m_shares.begin());
    }
    auto share = std::make_shared<SessionShare>();
    m_shares.emplace_back(destination, share);
    return share;
}

void KeptConnections::close(std::vector<Idle>& handles) {
    for (auto& idle : handles) {
        if (idle.multi != nullptr) curl_multi_cleanup(idle.multi);
        curl_easy_cleanup(idle.easy);
        idle.share.reset();
    }
    handles.clear();
}

bool KeptConnections::prepare(const ExtraTrust* trust) {
    ensure_curl_initialized();
    if (!m_roots.prepare(trust)) return false;
    // A context made and let go: what the library sets up once per process
    // for a client context (its methods and groups fetched, X25519 among
    // them) is then done.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context != nullptr) {
        (void)offer_x25519_first(context);
        SSL_CTX_free(context);
    }
    return true;
}

void KeptConnections::give_back(std::string key, CURL* easy, CURLM* multi, std::shared_ptr<SessionShare> share,
                                std::uint64_t generation) {
    // The options point into the finished transfer (its buffers, headers and
    // callbacks); none may outlive it.
    curl_easy_reset(easy);
    std::vector<Idle> closed;
    {
        std::lock_guard lock(m_mutex);
        std::string destination = key.substr(0, key.rfind('\n'));
        const auto same = std::count_if(m_idle.begin(), m_idle.end(), [&](const Idle& i) { return i.key == key; });
        Idle returned{std::move(key), std::move(destination), easy, multi, std::move(share)};
        // Lent before the last drop_all: it goes as the idle ones went.
        if (generation != m_generation || static_cast<std::size_t>(same) >= MAX_IDLE_PER_DESTINATION) {
            closed.push_back(std::move(returned));
        } else {
            m_idle.push_back(std::move(returned));
            while (m_idle.size() > MAX_IDLE) {
                closed.push_back(std::move(m_idle.front()));
                m_idle.erase(m_idle.begin());
            }
        }
    }
    close(closed);
}

void KeptConnections::drop_all() {
    std::vector<Idle> all;
    std::vector<std::pair<std::string, std::shared_ptr<SessionShare>>> shares;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        all.swap(m_idle);
        shares.swap(m_shares);
    }
    close(all);
}

std::size_t KeptConnections::idle_count() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size();
}

}  // namespace talix::net
