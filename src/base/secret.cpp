#include "base/secret.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <utility>

namespace talix {

void secure_zero(void* data, std::size_t size) noexcept {
    if (data && size) explicit_bzero(data, size);
}

void secure_wipe(std::string& text) noexcept {
    // Grow to the capacity (no reallocation) so the spare bytes, which may
    // hold an older, longer value, are wiped too.
    text.resize(text.capacity());
    secure_zero(text.data(), text.size());
    text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size)
    : m_data(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), m_size(size) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) : SecretBuffer(bytes.size()) {
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), m_data.get());
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer SecretBuffer::clone() const { return SecretBuffer(reveal()); }

void SecretBuffer::clear() noexcept {
    secure_zero(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

SecretString::SecretString(std::string_view text)
    : m_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) {
    secure_wipe(text);
}

SecretString SecretString::clone() const { return SecretString(m_bytes.clone()); }

}  // namespace talix
