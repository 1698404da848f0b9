#include "knowledge/folders/folder_source.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "knowledge/query_words.h"
#include "ruvek/search/words.h"

namespace talix::knowledge::folders {
namespace {

// Words that say nothing of a subject, in English, German, French, Spanish,
// Italian, Dutch and Portuguese, as the word splitter folds them.
const std::set<std::string_view>& stop_words() {
    static const auto* words = new std::set<std::string_view>{
        // English
        "a", "an", "and", "are", "as", "at", "be", "but", "by", "did", "do", "does", "for", "from", "had", "has",
        "have", "he", "her", "his", "how", "i", "if", "in", "into", "is", "it", "its", "me", "my", "no", "not", "of",
        "on", "or", "our", "she", "so", "than", "that", "the", "their", "them", "then", "there", "these", "they",
        "this", "to", "was", "we", "were", "what", "when", "where", "which", "who", "why", "will", "with", "you",
        "your",
        // German
        "aber", "als", "am", "auf", "aus", "bei", "das", "dass", "dem", "den", "der", "des", "die", "ein", "eine",
        "einen", "einer", "es", "für", "hat", "ich", "im", "ist", "mit", "nicht", "oder", "sie", "sind", "und",
        "von", "was", "wie", "wir", "zu", "zum", "zur",
        // French
        "au", "aux", "ce", "ces", "dans", "du", "elle", "en", "est", "et", "il", "je", "la", "le", "les", "leur",
        "mais", "ne", "nous", "ou", "par", "pas", "pour", "qu", "que", "qui", "sa", "se", "son", "sur", "un", "une",
        "vous",
        // Spanish, Italian, Portuguese
        "al", "como", "con", "da", "del", "di", "el", "ella", "es", "esta", "los", "las", "lo", "mas", "na", "no",
        "os", "para", "pero", "por", "se", "su", "sus", "uno", "y", "il", "che", "della", "per", "una", "sono",
        "do", "dos", "em", "um", "uma", "o",
        // Dutch
        "de", "een", "het", "ik", "is", "niet", "op", "te", "van", "voor", "zijn"};
    return *words;
}

std::string fts_phrase(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// How many of the whole index's best are looked at for each passage asked.
constexpr std::size_t CANDIDATES_PER_RESULT = 4;

// The passages of the chosen folders (?2) among the full-text matches of
// ?1 (`candidates` narrows those to the index's best), best first, ?3 of
// them.
std::string search_sql(std::string_view candidates) {
    return "WITH best AS (SELECT rowid, rank FROM knowledge_passage_text WHERE knowledge_passage_text MATCH ?1" +
           std::string(candidates) +
           ")\n"
           "SELECT k.folder_id, k.relative_path, f.root_path, p.offset, p.page, p.heading, t.text, best.rank\n"
           "FROM best JOIN knowledge_passage_text t ON t.rowid = best.rowid\n"
           "JOIN knowledge_passages p ON p.passage_id = best.rowid\n"
           "JOIN knowledge_files k ON k.file_id = p.file_id\n"
           "JOIN knowledge_folders f ON f.folder_id = k.folder_id\n"
           "WHERE k.folder_id IN (SELECT value FROM json_each(?2))\n"
           "ORDER BY best.rank, p.passage_id LIMIT ?3";
}

Passage passage_of_row(const storage::Statement& row) {
    Passage passage;
    passage.kind = SourceKind::file;
    const std::string folder_id = row.column_text(0);
    passage.title = row.column_text(1);
    passage.source_id = folder_id + "/" + passage.title;
    passage.open_target = row.column_text(2) + "/" + passage.title;
    passage.offset = static_cast<std::uint64_t>(row.column_int64(3));
    if (!row.is_null(4)) passage.page = static_cast<std::uint32_t>(row.column_int64(4));
    passage.heading = row.column_text(5);
    passage.text = row.column_text(6);
    // bm25 is lower for better matches.
    passage.score = -row.column_double(7);
    return passage;
}

}  // namespace

std::string match_expression(std::string_view text) {
    if (text.size() > QUERY_BYTES_MAX) {
        text = text.substr(0, QUERY_BYTES_MAX);
        // Not inside a character: back to the start of the last whole one.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.remove_suffix(1);
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
    }
    if (!unicode::is_valid_utf8(text)) return {};
    std::vector<std::string> kept;
    for (const ruvek::search::Word& word : ruvek::search::split_words(text)) {
        // The other languages' list, and the English words of asking.
        if (stop_words().contains(word.folded) || is_stop_word(word.folded)) continue;
        if (std::ranges::find(kept, word.folded) != kept.end()) continue;
        kept.push_back(word.folded);
        if (kept.size() == QUERY_WORDS_MAX) break;
    }
    kept = with_synonyms(std::move(kept));
    std::string out;
    for (const std::string& word : kept) {
        if (!out.empty()) out += " OR ";
        out += fts_phrase(word);
    }
    return out;
}

FolderSource::FolderSource(std::filesystem::path index_file, std::vector<std::string> folder_ids)
    : m_index_file(std::move(index_file)), m_folder_ids(std::move(folder_ids)) {}

std::string_view folders_unsearched(std::string_view reason) {
    return index_unreadable(reason) ? FOLDERS_INDEX_UNREADABLE : FOLDERS_NOT_SEARCHED;
}

std::string FolderSource::unsearched(std::string_view reason) const { return std::string(folders_unsearched(reason)); }

Result<std::vector<Passage>> FolderSource::search(const Query& query) {
    std::vector<Passage> out;
    const std::string match = match_expression(query.text);
    const std::size_t limit = std::min(query.limit, SEARCH_LIMIT_MAX);
    if (match.empty() || limit == 0 || m_folder_ids.empty()) return out;
    if (!m_store) m_store.emplace(TRY(FolderStore::open(m_index_file)));
    const std::string folders = json::Value(m_folder_ids).dump();
    // The best passages of the whole index first (the full-text table ranks
    // them itself, path and heading weighed in): a question is nearly always
    // asked of every folder, so these are the answer once those of other
    // folders are left out. When that leaves fewer than asked, every match
    // of the chosen folders is ranked.
    static const std::string among_the_best = search_sql(" ORDER BY rank LIMIT ?4");
    static const std::string among_all = search_sql("");
    const auto wider = static_cast<std::int64_t>(limit * CANDIDATES_PER_RESULT);
    auto best = TRY(m_store->connection().query_all_cached(among_the_best, passage_of_row, match, folders, wider,
                                                           wider));
    if (best.size() < limit)
        best = TRY(m_store->connection().query_all_cached(among_all, passage_of_row, match, folders, wider));
    return distinct_sources_first(std::move(best), limit);
}

}  // namespace talix::knowledge::folders
