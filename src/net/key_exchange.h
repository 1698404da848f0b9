// The key exchange our own TLS connections offer first. OpenSSL sends a key
// share for the first group of its list only (3.0) or of its first tier
// (3.5), and a system configuration whose list starts with P-384 makes every
// handshake pay two P-384 key generations and an exchange, several times an
// X25519 one. Our connections offer the library's own default list instead,
// which starts with X25519 (with its post-quantum hybrid before it where the
// library has one) and names every group the usual configurations allow, so a
// server without X25519 still agrees on another after one more round trip.
// Where the library cannot take that list (a provider without X25519), the
// context keeps the list it was configured with. Any thread.
#pragma once

struct ssl_ctx_st;

namespace talix::net {

// Sets the groups `ctx` offers to the library's default list, X25519 first;
// false when the context keeps its configured list.
bool offer_x25519_first(ssl_ctx_st* ctx);

}  // namespace talix::net
