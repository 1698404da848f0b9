#include "knowledge/passages.h"

#include <algorithm>
#include <utility>

namespace talix::knowledge {
namespace {

bool space_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool blank_line(std::string_view line) { return std::all_of(line.begin(), line.end(), space_byte); }

// "# Title" to "###### Title": a hash run of one to six and a space.
std::optional<std::string> heading_of(std::string_view line) {
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6 || hashes >= line.size() || (line[hashes] != ' ' && line[hashes] != '\t'))
        return std::nullopt;
    std::string_view rest = line.substr(hashes);
    while (!rest.empty() && space_byte(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && (space_byte(rest.back()) || rest.back() == '#')) rest.remove_suffix(1);
    return std::string(rest);
}

std::size_t utf8_floor(std::string_view text, std::size_t pos) {
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Where to end a piece of a long paragraph that starts at `begin` and may
// run to `limit`: after the last sentence's end in its second half, else at
// its last white space there, else at the last character boundary.
std::size_t cut_point(std::string_view text, std::size_t begin, std::size_t limit) {
    const std::size_t floor = begin + (limit - begin) / 2;
    for (std::size_t i = limit; i > floor; --i) {
        const char c = text[i - 1];
        if ((c == '.' || c == '!' || c == '?') && i < text.size() && space_byte(text[i])) return i;
    }
    for (std::size_t i = limit; i > floor; --i) {
        if (space_byte(text[i - 1])) return i - 1;
    }
    std::size_t cut = utf8_floor(text, limit);
    if (cut <= begin) {
        cut = begin + 1;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    return cut;
}

struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Packer {
public:
    Packer(std::vector<PassageSpan>& out) : m_out(out) {}

    void section(std::optional<std::uint32_t> page, std::string heading) {
        flush();
        m_page = page;
        m_heading = std::move(heading);
    }

    void add(Piece piece) {
        if (m_open && piece.end - m_current.offset <= PASSAGE_TARGET_BYTES) {
            m_current.length = piece.end - m_current.offset;
            return;
        }
        flush();
        m_current = PassageSpan{piece.begin, piece.end - piece.begin, m_page, m_heading};
        m_open = true;
    }

    void flush() {
        // m_current is set anew before it is used again.
        if (m_open) m_out.push_back(std::move(m_current));
        m_open = false;
    }

private:
    std::vector<PassageSpan>& m_out;
    std::optional<std::uint32_t> m_page;
    std::string m_heading;
    PassageSpan m_current;
    bool m_open = false;
};

// A paragraph [begin, end), trimmed, in pieces of at most PASSAGE_MAX_BYTES.
void add_paragraph(std::string_view text, std::size_t begin, std::size_t end, Packer& packer) {
    while (begin < end && space_byte(text[begin])) ++begin;
    while (end > begin && space_byte(text[end - 1])) --end;
    while (begin < end) {
        if (end - begin <= PASSAGE_MAX_BYTES) {
            packer.add({begin, end});
            return;
        }
        std::size_t cut = cut_point(text, begin, begin + PASSAGE_MAX_BYTES);
        std::size_t piece_end = cut;
        while (piece_end > begin && space_byte(text[piece_end - 1])) --piece_end;
        packer.add({begin, piece_end});
        begin = cut;
        while (begin < end && space_byte(text[begin])) ++begin;
    }
}

// One page (or the whole text): paragraphs between blank lines, a heading
// line opening a new section.
void split_segment(std::string_view text, std::size_t begin, std::size_t end, std::optional<std::uint32_t> page,
                   bool markdown, std::string& heading, Packer& packer) {
    packer.section(page, heading);
    std::size_t paragraph = std::string_view::npos;
    std::size_t pos = begin;
    while (pos < end) {
        std::size_t line_end = text.find('\n', pos);
        if (line_end == std::string_view::npos || line_end > end) line_end = end;
        const std::string_view line = text.substr(pos, line_end - pos);
        if (blank_line(line)) {
            if (paragraph != std::string_view::npos) add_paragraph(text, paragraph, pos, packer);
            paragraph = std::string_view::npos;
        } else if (auto title = markdown ? heading_of(line) : std::nullopt) {
            if (paragraph != std::string_view::npos) add_paragraph(text, paragraph, pos, packer);
            heading = std::move(*title);
            packer.section(page, heading);
            paragraph = pos;
        } else if (paragraph == std::string_view::npos) {
            paragraph = pos;
        }
        pos = line_end < end ? line_end + 1 : end;
    }
    if (paragraph != std::string_view::npos) add_paragraph(text, paragraph, end, packer);
    packer.flush();
}

}  // namespace

std::vector<PassageSpan> split_passages(std::string_view text, const std::vector<std::size_t>& page_starts,
                                        bool markdown) {
    std::vector<PassageSpan> out;
    Packer packer(out);
    std::string heading;
    if (page_starts.empty()) {
        split_segment(text, 0, text.size(), std::nullopt, markdown, heading, packer);
        return out;
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < page_starts.size(); ++i) {
        std::size_t end = i + 1 < page_starts.size() ? std::min(page_starts[i + 1], text.size()) : text.size();
        end = std::max(end, begin);
        split_segment(text, begin, end, static_cast<std::uint32_t>(i + 1), markdown, heading, packer);
        begin = end;
    }
    return out;
}

namespace {

// How far into a text its title is looked for.
constexpr std::size_t TITLE_LOOKS_BYTES = 4096;

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && space_byte(line.front())) line.remove_prefix(1);
    while (!line.empty() && space_byte(line.back())) line.remove_suffix(1);
    return line;
}

std::string bounded_title(std::string_view line) {
    std::size_t cut = std::min(line.size(), TITLE_MAX_BYTES);
    // Back to the start of a character when the cut falls inside one.
    while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(trimmed(line.substr(0, cut)));
}

}  // namespace

std::string text_title(std::string_view text, bool markdown) {
    // The first non-blank line stands for the whole when it stands alone: a
    // blank line or an underline ("====", "----") after it.
    std::optional<std::string_view> first;
    bool first_alone = false;
    bool after_first = false;
    bool after_name = false;
    for (std::size_t pos = 0; pos < text.size() && pos <= TITLE_LOOKS_BYTES;) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (after_first) {
            const std::string_view mark = trimmed(line);
            first_alone = blank_line(line) || (!mark.empty() && (mark.find_first_not_of('=') == std::string_view::npos ||
                                                                 mark.find_first_not_of('-') == std::string_view::npos));
            after_first = false;
        }
        if (blank_line(line)) continue;
        if (markdown) {
            if (auto heading = heading_of(line)) return bounded_title(*heading);
        }
        // A manual page as man renders it: "NAME" alone, then the page's
        // name and what it does on the next line, indented.
        if (after_name && space_byte(line.front())) return bounded_title(line);
        after_name = trimmed(line) == "NAME";
        if (!first) {
            first = line;
            after_first = true;
        }
    }
    return first && first_alone ? bounded_title(*first) : std::string();
}

}  // namespace talix::knowledge
