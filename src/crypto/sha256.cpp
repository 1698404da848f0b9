#include "crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

void openssl_fatal(const char* what) noexcept {
    std::fprintf(stderr, "talix: fatal OpenSSL failure: %s\n", what);
    std::abort();
}

namespace {

// Fetched once and kept for the life of the process: explicit fetching avoids
// a provider lookup on every digest. Deliberately never freed, so no static
// destructor races OpenSSL's own exit-time clean-up.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) openssl_fatal("SHA-256 is not available");
        return fetched;
    }();
    return md;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 ||
        len != out.size()) {
        openssl_fatal("SHA-256 digest failed");
    }
    return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

struct Sha256::State {
    EvpMdCtx ctx;
};

namespace {

void init_digest(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) openssl_fatal("SHA-256 init failed");
}

}  // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->ctx.reset(EVP_MD_CTX_new());
    if (!m_state->ctx) openssl_fatal("SHA-256 context allocation failed");
    init_digest(m_state->ctx.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(m_state->ctx.get(), bytes.data(), bytes.size()) != 1) {
        openssl_fatal("SHA-256 update failed");
    }
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_state->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        openssl_fatal("SHA-256 final failed");
    }
    init_digest(m_state->ctx.get());
    return out;
}

std::string hex_lower(ByteView bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("hex text has an odd number of digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("hex text contains a character that is not a hex digit");
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

}  // namespace talix::crypto
