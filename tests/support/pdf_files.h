// PDFs written for tests: pages sharing one content stream (deflated or
// not) or each drawing its own text, with a correct cross-reference table,
// a page of text, and a small file that keeps a PDF reader busy far longer
// than any bound. Header-only.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace talix::test {

// A PDF of the numbered objects given (object n at index n - 1, the
// catalogue first), with a correct cross-reference table.
inline std::string pdf_from_objects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A PDF of `pages` pages sharing one content stream (deflated when
// `deflate`), with a correct cross-reference table.
inline std::string pdf_of(const std::string& stream, std::size_t pages = 1, bool deflate = false) {
    std::string body = stream;
    std::string filter;
    if (deflate) {
        uLongf packed = compressBound(static_cast<uLong>(stream.size()));
        body.assign(packed, '\0');
        const int packed_ok = compress2(reinterpret_cast<Bytef*>(body.data()), &packed,
                            reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()), 9);
        if (packed_ok != Z_OK) return {};
        body.resize(packed);
        filter = " /Filter /FlateDecode";
    }
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
        "<< /Length " + std::to_string(body.size()) + filter + " >>\nstream\n" + body + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    for (std::size_t i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 3 0 R /Resources << /Font "
                          "<< /F1 4 0 R >> >> >>");
    return pdf_from_objects(objects);
}

// The content stream drawing `text` on a page: one line in the middle, or
// from the top one line for each line of a text holding line feeds.
inline std::string page_stream(const std::string& text) {
    if (text.empty()) return {};
    if (text.find('\n') == std::string::npos) return "BT /F1 12 Tf 20 100 Td (" + text + ") Tj ET";
    std::string stream = "BT /F1 12 Tf 14 TL 10 185 Td";
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        stream += " (" + text.substr(at, end - at) + ") Tj T*";
        at = end + 1;
    }
    return stream + " ET";
}

// A PDF whose pages each draw their own text (an empty one: a blank page;
// line feeds start new lines, at most a dozen lines of some 40 characters
// fit a page).
inline std::string pdf_of_pages(const std::vector<std::string>& texts) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const std::string& text : texts) {
        const std::string stream = page_stream(text);
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        const std::size_t content = objects.size();
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " + std::to_string(content) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(texts.size()) + " >>";
    return pdf_from_objects(objects);
}

// A long PDF of `pages` pages, each a dozen lines of filler about the
// weather over a bay (some 480 bytes, naming its page), but page
// `needle_page` (1-based) draws `needle` (its lines split by line feeds).
inline std::string haystack_pdf(std::size_t pages, std::size_t needle_page, const std::string& needle) {
    std::vector<std::string> texts;
    for (std::size_t page = 1; page <= pages; ++page) {
        if (page == needle_page) {
            texts.push_back(needle);
            continue;
        }
        std::string filler = "Page " + std::to_string(page) + ": routine weather";
        for (int line = 0; line < 11; ++line) filler += "\nover the bay, calm seas, light wind";
        texts.push_back(filler);
    }
    return pdf_of_pages(texts);
}

// A one-page PDF whose page draws `text` (nothing when empty).
inline std::string pdf_with(const std::string& text) {
    return pdf_of(text.empty() ? std::string() : "BT /F1 12 Tf 20 100 Td (" + text + ") Tj ET");
}

// A small file that keeps a PDF reader busy far longer than any bound: one
// line of text behind millions of drawing operators, deflated.
inline std::string slow_pdf() {
    std::string stream = "BT /F1 12 Tf 20 100 Td (Slow figures) Tj ET\n";
    for (int i = 0; i < 4000000; ++i) stream += "0 0 m 1 1 l S\n";
    return pdf_of(stream, 1, true);
}

}  // namespace talix::test
