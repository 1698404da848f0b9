// Ownership of C library handles: std::unique_ptr with a deleter that calls
// the library's own free function. Each area declares its aliases next to the
// library it wraps (storage/sqlite.h, crypto/openssl_handles.h, …).
#pragma once

#include <memory>

namespace talix {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p != nullptr) Free(p);
    }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, Deleter<Free>>;

}  // namespace talix
