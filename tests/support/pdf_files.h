// PDFs written for tests: pages sharing one content stream (deflated or
// not) with a correct cross-reference table, pages of a line each, a page
// of text, and a small file that keeps a PDF reader busy far longer than
// any bound. Header-only.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace talix::test {

// The file of numbered objects (the first the catalog) with a correct
// cross-reference table.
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

// A PDF whose page i draws the line `lines[i]` (PDF string syntax: no
// unbalanced parentheses or backslashes), each page its own content stream.
inline std::string pdf_of_pages(const std::vector<std::string>& lines) {
    const std::size_t pages = lines.size();
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    for (std::size_t i = 0; i < pages; ++i) {
        const std::string stream = "BT /F1 10 Tf 20 100 Td (" + lines[i] + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 200] /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    return pdf_from_objects(objects);
}

// A long PDF of `pages` pages, each a line of filler about the weather over
// a bay (some 150 bytes, naming its page), but page `needle_page` (1-based)
// draws `needle` instead.
inline std::string haystack_pdf(std::size_t pages, std::size_t needle_page, const std::string& needle) {
    std::vector<std::string> lines;
    for (std::size_t page = 1; page <= pages; ++page)
        lines.push_back(page == needle_page ? needle
                                            : "Page " + std::to_string(page) +
                                                  ": routine weather over the bay, calm seas and light wind from the "
                                                  "west, the gulls loud at dawn and the tide slack by the evening");
    return pdf_of_pages(lines);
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
