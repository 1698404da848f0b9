// The CLIPBOARD selection's text read over a connection of its own to the X
// display, on the caller's thread. GTK takes a selection on the main thread
// and hands it over whole (for 16 MiB its chunks and copies there stalled the
// window's frames), and it cannot be told to stop; here the window's thread
// does nothing, and the read stops as soon as the owner says, or has sent,
// more than the caller takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::x_selection {

inline constexpr std::string_view SELECTION_TIMEOUT = "The clipboard did not answer in time.";

// The sentence of a selection larger than `limit` bytes.
[[nodiscard]] std::string too_long_sentence(std::size_t limit);

// One property the owner wrote on the reader's window, as the server
// reported it: its type (an atom), its format (8, 16 or 32 bits an item),
// the bytes read of it and how many it had beyond those.
struct Property {
    std::uint32_t type = 0;
    std::uint8_t format = 0;
    std::string_view bytes;
    std::uint32_t bytes_after = 0;
};

// The text of one conversion put together from the owner's properties: the
// first answer (the whole value, or INCR with the size to come), then for
// INCR each chunk until an empty one. A value of another type than the one
// asked for is none of it (an owner may hand its one kind of data to any
// request); a chunk that is not 8-bit text of that type, or that takes the
// total past the limit, ends the read with a sentence. The owner's own size
// is believed only as far as refusing early.
class TextAssembly {
public:
    enum class Next { done, more, not_offered };

    TextAssembly(std::uint32_t incr_atom, std::uint32_t type, std::size_t limit)
        : m_incr(incr_atom), m_type(type), m_limit(limit) {}

    [[nodiscard]] Result<Next> first(const Property& property);
    // An empty chunk ends the transfer.
    [[nodiscard]] Result<Next> chunk(const Property& property);
    // Whether `bytes` more stay within the limit.
    [[nodiscard]] bool takes(std::size_t bytes) const { return bytes <= m_limit - m_text.size(); }
    [[nodiscard]] std::string take() { return std::move(m_text); }

private:
    Result<void> append(const Property& property);

    std::uint32_t m_incr;
    std::uint32_t m_type;
    std::size_t m_limit;
    std::string m_text;
};

// The selection's text under `target` ("UTF8_STRING", "STRING"), at most
// `limit` bytes; none when nobody owns the selection or its owner does not
// offer that target; a sentence when the display cannot be reached, the
// owner sends more than `limit` or does not finish before `deadline`.
[[nodiscard]] Result<std::optional<std::string>> read_clipboard(const std::string& display, std::string_view target,
                                                                std::size_t limit,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace talix::x_selection
