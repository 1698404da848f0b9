// SecretBuffer and SecretString: sole owners of secret bytes (keys, tokens,
// passwords) on a heap block that is wiped when destroyed, cleared or
// overwritten; a move hands the block over and leaves the source empty. No
// stream output and no implicit conversion: reading the bytes takes an
// explicit reveal(). One owner at a time; not synchronised (guard it to share).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talix {

// Overwrites bytes in a way the optimiser may not remove.
void secure_zero(void* data, std::size_t size) noexcept;

// Wipes a std::string's whole allocation (size and spare capacity), then
// empties it. For text that held a secret before it reached a SecretString.
void secure_wipe(std::string& text) noexcept;

class SecretBuffer {
public:
    SecretBuffer() noexcept = default;
    // `size` zero bytes, to be filled through mutable_bytes().
    explicit SecretBuffer(std::size_t size);
    // Copies the bytes; the caller still owns (and should wipe) the source.
    explicit SecretBuffer(std::span<const std::uint8_t> bytes);

    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();

    // A second owner of the same bytes, made on purpose.
    SecretBuffer clone() const;

    std::span<const std::uint8_t> reveal() const noexcept { return {m_data.get(), m_size}; }
    std::span<std::uint8_t> mutable_bytes() noexcept { return {m_data.get(), m_size}; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }

    // Wipes and frees the bytes.
    void clear() noexcept;

    friend std::ostream& operator<<(std::ostream&, const SecretBuffer&) = delete;

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_size = 0;
};

class SecretString {
public:
    SecretString() noexcept = default;
    // Copies the text; the caller still owns (and should wipe) the source.
    explicit SecretString(std::string_view text);
    // Takes the text and wipes the caller's string (its whole allocation).
    explicit SecretString(std::string&& text);

    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    SecretString clone() const;

    std::string_view reveal() const noexcept {
        auto bytes = m_bytes.reveal();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    std::size_t size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    void clear() noexcept { m_bytes.clear(); }

    friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

private:
    explicit SecretString(SecretBuffer bytes) noexcept : m_bytes(std::move(bytes)) {}
    SecretBuffer m_bytes;
};

}  // namespace talix
