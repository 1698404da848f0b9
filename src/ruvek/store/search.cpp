// The conversation search. Titles and messages are sealed at rest, so the
// index holds no word of them: each document (a title or a message) is one
// row of a contentless full-text table (one for titles, one for messages)
// numbered by the rowid of the document's own row, whose tokens are the
// HMAC-SHA-256 of its folded word prefixes under a random key of the
// account that is itself sealed by the field cipher (as every other sealed
// value, bound to the account), cut to 8 bytes and written in base32. SQLite
// keeps one compact list of rowids per token and nothing else, so the index
// stays near the size of a plain full-text index of the same words, with no
// table of document numbers beside it. A search looks its words' tokens up,
// reads and opens only the rows they name, newest first, and checks each
// against the opened text before it counts, so a digest that collides (at
// 64 bits, about one query word in 10^13 against a million distinct
// prefixes) or a row rewritten since never shows a wrong passage. The index
// rows of a title or message are written in the transaction that writes it
// and go with the conversation's delete, before its rows (which name them).
//
// What is not indexed as it is written is indexed in the background, in
// bounded steps of one short transaction each that also records how far it
// came (search_index_slice, which the scheduler's worker runs): rows written
// before the index existed or held only in an earlier form of it (each
// document's earlier rows go in the step that indexes it again), and the
// messages of an imported conversation. A search never takes such a step:
// it answers from what is indexed (the earlier form too while some of the
// account's documents are still only there) and says whether anything is
// left. It takes no write lock.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/secret.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t TOKEN_BYTES = 8;
// The earlier form's tokens: 16 bytes of the same digest in hex.
constexpr std::size_t EARLIER_DIGEST_SIZE = 16;
constexpr std::size_t TOKENS_REMEMBERED = 65536;
constexpr std::int64_t CANDIDATE_PAGE = 64;
constexpr int TITLE_KIND = 0;
constexpr int MESSAGE_KIND = 1;
constexpr std::string_view KEY_RECORD_KIND = "search_index";
constexpr std::string_view KEY_FIELD = "key";

// The opened keys of the accounts searched since the start, by database,
// account and the sealed text they came from (a key stored anew is opened
// again). A handful of accounts at most use one process.
struct OpenedKey {
    std::string database;
    std::string owner;
    std::string sealed;
    SecretBuffer key;
};
constexpr std::size_t OPENED_KEYS_KEPT = 8;
std::mutex g_opened_keys_mutex;
std::vector<OpenedKey> g_opened_keys;

std::optional<SecretBuffer> opened_key(const std::string& database, std::string_view owner, std::string_view sealed) {
    std::lock_guard lock(g_opened_keys_mutex);
    for (const OpenedKey& k : g_opened_keys) {
        if (k.database == database && k.owner == owner && k.sealed == sealed) return k.key.clone();
    }
    return std::nullopt;
}

void remember_key(const std::string& database, std::string_view owner, std::string_view sealed,
                  const SecretBuffer& key) {
    std::lock_guard lock(g_opened_keys_mutex);
    std::erase_if(g_opened_keys, [&](const OpenedKey& k) { return k.database == database && k.owner == owner; });
    if (g_opened_keys.size() >= OPENED_KEYS_KEPT) g_opened_keys.erase(g_opened_keys.begin());
    g_opened_keys.push_back(OpenedKey{database, std::string(owner), std::string(sealed), key.clone()});
}

cipher::RuvekCipherContext key_context(std::string_view owner) {
    return cipher::RuvekCipherContext::make(std::string(owner), std::string(KEY_RECORD_KIND), std::string(owner),
                                            std::string(KEY_FIELD));
}

Result<SecretBuffer> decode_key(std::string hex) {
    SecretBuffer key(KEY_SIZE);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    bool valid = hex.size() == KEY_SIZE * 2;
    for (std::size_t i = 0; valid && i < KEY_SIZE; ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        if (valid) key.mutable_bytes()[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    secure_wipe(hex);
    if (!valid) return fail("Ruvek search key is invalid");
    return key;
}

// The account's search key: opened from its row, or, with `create`, made,
// sealed and stored with the indexing of older rows at `first_phase`
// ("titles" while rows from before may exist, "done" when there are none).
// None when the account has no key and `create` is false. Inside the
// caller's transaction when it creates.
Result<std::optional<SecretBuffer>> account_search_key(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                       const std::string& database, std::string_view owner,
                                                       bool create, std::string_view first_phase = "titles") {
    auto sealed = db.query_one_cached(
        "SELECT key_ciphertext FROM ruvek_search_accounts WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, owner);
    if (!sealed) return fail("Unable to read Ruvek search key: " + sealed.error());
    if (*sealed) {
        if (auto cached = opened_key(database, owner, **sealed)) return std::optional<SecretBuffer>(std::move(*cached));
        SecretBuffer key = TRY(decode_key(TRY(cipher::open_field(cipher, key_context(owner), **sealed))));
        remember_key(database, owner, **sealed, key);
        return std::optional<SecretBuffer>(std::move(key));
    }
    if (!create) return std::optional<SecretBuffer>();
    const crypto::Bytes bytes = crypto::random_bytes(KEY_SIZE);
    SecretBuffer key{std::span<const std::uint8_t>(bytes)};
    std::string hex = crypto::hex_lower(crypto::ByteView(bytes));
    auto stored = cipher::seal_field(cipher, key_context(owner), hex);
    secure_wipe(hex);
    if (!stored) return fail(stored.error());
    auto inserted = db.execute(
        "INSERT INTO ruvek_search_accounts (owner_account_ref, key_ciphertext, backfill_phase, backfill_cursor,"
        " created_at) VALUES (?1, ?2, ?3, '', ?4)",
        owner, *stored, first_phase, now());
    if (!inserted) return fail("Unable to store Ruvek search key: " + inserted.error());
    remember_key(database, owner, *stored, key);
    return std::optional<SecretBuffer>(std::move(key));
}

// The account's key held in the memo for one background step's
// transaction (which no other writer shares), made when the account has
// none yet; the tokens computed under another key are dropped.
Result<void> hold_step_key(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                           const std::string& database, std::string_view owner, SearchTokenMemo& memo) {
    const std::optional<SecretBuffer> key = TRY(account_search_key(db, cipher, database, owner, true));
    if (!key) return fail("Ruvek search key is invalid");
    if (!memo.key || !crypto::constant_time_equal(memo.key->reveal(), key->reveal())) {
        memo.tokens.clear();
        memo.key = key->clone();
    }
    auto earlier = db.query_one_cached("SELECT 1 FROM ruvek_search_docs WHERE owner_account_ref = ?1 LIMIT 1",
                                       [](const storage::Statement& row) { return row.column_int64(0); }, owner);
    if (!earlier) return fail("Unable to index Ruvek search: " + earlier.error());
    memo.earlier_rows = earlier->has_value();
    return {};
}

// The rowid a background walk goes on after, as its durable mark holds it
// (empty: from the start). A mark it cannot read starts the walk over,
// which only indexes rows again.
std::int64_t rowid_cursor(std::string_view mark) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(mark.data(), mark.data() + mark.size(), value);
    if (error != std::errc() || end != mark.data() + mark.size() || value < 0) return 0;
    return value;
}

char kind_letter(int kind) { return kind == TITLE_KIND ? 't' : 'm'; }

// The index's token of one folded prefix, under the account's key taken
// once for all the prefixes of a text; the same for titles and messages,
// which have tables of their own. A token is the first TOKEN_BYTES of the
// digest in base32; as a number (those bytes in order) it is what a
// document's tokens are told apart by.
static_assert(TOKEN_BYTES == sizeof(std::uint64_t));
std::uint64_t token_digest(crypto::HmacSha256Keyed& key, std::string_view prefix) {
    const crypto::HmacSha256 mac = key.digest(prefix);
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < TOKEN_BYTES; ++i) out = (out << 8) | mac[i];
    return out;
}

// The token's text: five bits a character, highest first, from the
// alphabet the ascii tokenizer keeps in one token (letters are folded, so
// no upper case); the last character holds the last four bits and a zero.
constexpr std::size_t TOKEN_CHARACTERS = (TOKEN_BYTES * 8 + 4) / 5;
void append_token(std::string& out, std::uint64_t digest) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";
    for (std::size_t i = 0; i + 1 < TOKEN_CHARACTERS; ++i) out.push_back(ALPHABET[(digest >> (59 - 5 * i)) & 31]);
    out.push_back(ALPHABET[(digest << 1) & 31]);
}

std::string search_token(crypto::HmacSha256Keyed& key, std::string_view prefix) {
    std::string out;
    append_token(out, token_digest(key, prefix));
    return out;
}

// The same prefix's token in the earlier form, for the documents not yet
// indexed again.
std::string earlier_token(crypto::HmacSha256Keyed& key, int kind, std::string_view prefix) {
    const crypto::HmacSha256 mac = key.digest(prefix);
    return kind_letter(kind) +
           crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), EARLIER_DIGEST_SIZE));
}

// The accounts (by database and owner) whose index a slice found whole since
// the start; work that makes it partial again (an import) forgets its entry.
std::mutex g_whole_mutex;
std::set<std::string> g_whole_indexes;

std::string whole_key(const std::string& database, std::string_view owner) {
    return database + '\n' + std::string(owner);
}

bool indexed_role(std::string_view role) { return role == "user" || role == "assistant"; }

struct Candidate {
    std::int64_t doc = 0;
    std::string conversation_id;
    std::string message_id;
};

// One page of candidate documents of a kind: the account's, holding every
// token of the match expression (?1), numbered below the cursor (?2),
// newest first.
constexpr std::string_view TITLE_CANDIDATES =
    "SELECT f.rowid, c.conversation_id, '' FROM ruvek_search_title_words f"
    " JOIN ruvek_conversations c ON c.rowid = f.rowid"
    " WHERE ruvek_search_title_words MATCH ?1 AND f.rowid < ?2 AND c.owner_account_ref = ?3"
    " ORDER BY f.rowid DESC LIMIT 64";
constexpr std::string_view MESSAGE_CANDIDATES =
    "SELECT f.rowid, m.conversation_id, m.message_id FROM ruvek_search_message_words f"
    " JOIN ruvek_messages m ON m.rowid = f.rowid"
    " WHERE ruvek_search_message_words MATCH ?1 AND f.rowid < ?2 AND m.owner_account_ref = ?3"
    " ORDER BY f.rowid DESC LIMIT 64";
// The same from the earlier form, whose documents are numbered apart.
constexpr std::string_view EARLIER_CANDIDATES =
    "SELECT f.rowid, d.conversation_id, d.message_id FROM ruvek_search_index f"
    " JOIN ruvek_search_docs d ON d.doc = f.rowid"
    " WHERE ruvek_search_index MATCH ?1 AND f.rowid < ?2 AND d.owner_account_ref = ?3"
    " ORDER BY f.rowid DESC LIMIT 64";
static_assert(CANDIDATE_PAGE == 64);

// Every token as a quoted phrase: one of each group's required, every
// group required.
std::string match_expression(const std::vector<std::vector<std::string>>& groups) {
    std::string out;
    for (const std::vector<std::string>& group : groups) {
        if (!out.empty()) out += " AND ";
        if (group.size() > 1) out += '(';
        for (std::size_t i = 0; i < group.size(); ++i) out += (i > 0 ? " OR \"" : "\"") + group[i] + '"';
        if (group.size() > 1) out += ')';
    }
    return out;
}

}  // namespace

void forget_opened_search_keys() {
    std::lock_guard lock(g_opened_keys_mutex);
    g_opened_keys.clear();
}

bool search_index_known_whole(const std::string& database, std::string_view owner) {
    std::lock_guard lock(g_whole_mutex);
    return g_whole_indexes.contains(whole_key(database, owner));
}

void forget_search_index_whole(const std::string& database, std::string_view owner) {
    std::lock_guard lock(g_whole_mutex);
    g_whole_indexes.erase(whole_key(database, owner));
}

Result<void> RuvekStore::index_search_text(std::string_view conversation_id, std::string_view message_id, int kind,
                                           std::string_view text, SearchTokenMemo* memo, std::int64_t own_rowid) {
    // A background step holds the key in its memo; otherwise it is read (or
    // made: an account whose first indexed row is the title of its first
    // conversation has nothing older to index).
    std::optional<SecretBuffer> read_key;
    if (memo == nullptr || !memo->key) {
        std::string_view first_phase = "titles";
        if (kind == TITLE_KIND) {
            auto older = m_db.query_one(
                "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 LIMIT 2))"
                " + (SELECT COUNT(*) FROM (SELECT 1 FROM ruvek_messages WHERE owner_account_ref = ?1 LIMIT 1))",
                [](const storage::Statement& row) { return row.column_int64(0); }, m_owner);
            if (!older) return fail("Unable to index Ruvek search: " + older.error());
            if (older->value_or(0) <= 1) first_phase = "done";
        }
        read_key = TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, true, first_phase));
    }
    const SecretBuffer& key = read_key ? *read_key : *memo->key;
    const auto failed = [](const std::string& cause) { return fail("Unable to index Ruvek search: " + cause); };
    const bool title = kind == TITLE_KIND;
    auto own = own_rowid > 0 ? Result<std::optional<std::int64_t>>(own_rowid)
             : title ? m_db.query_one_cached(
                           "SELECT rowid FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2",
                           [](const storage::Statement& row) { return row.column_int64(0); }, m_owner,
                           conversation_id)
                     : m_db.query_one_cached(
                           "SELECT rowid FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
                           [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, message_id);
    if (!own) return failed(own.error());
    if (!*own) return failed("its row is not stored");
    const std::int64_t doc = **own;
    // The document's rows of the earlier forms go with the new one.
    auto earlier = memo != nullptr && !memo->earlier_rows
                       ? Result<std::optional<std::int64_t>>(std::nullopt)
                       : m_db.query_one_cached("SELECT doc FROM ruvek_search_docs WHERE owner_account_ref = ?1"
                                               " AND conversation_id = ?2 AND message_id = ?3",
                                               [](const storage::Statement& row) { return row.column_int64(0); },
                                               m_owner, conversation_id, message_id);
    if (!earlier) return failed(earlier.error());
    if (*earlier) {
        auto cleared = m_db.execute_cached("DELETE FROM ruvek_search_index WHERE rowid = ?1", **earlier);
        if (cleared) cleared = m_db.execute_cached("DELETE FROM ruvek_search_terms WHERE doc = ?1", **earlier);
        if (cleared) cleared = m_db.execute_cached("DELETE FROM ruvek_search_docs WHERE doc = ?1", **earlier);
        if (!cleared) return failed(cleared.error());
    }
    // A contentless row cannot be changed in place: what the document held
    // goes whole (a rename, a step taken again after a kill).
    auto held = m_db.query_one_cached(
        title ? "SELECT 1 FROM ruvek_search_title_words_docsize WHERE id = ?1"
              : "SELECT 1 FROM ruvek_search_message_words_docsize WHERE id = ?1",
        [](const storage::Statement& row) { return row.column_int64(0); }, doc);
    if (!held) return failed(held.error());
    if (*held) {
        auto cleared = m_db.execute_cached(title ? "DELETE FROM ruvek_search_title_words WHERE rowid = ?1"
                                                 : "DELETE FROM ruvek_search_message_words WHERE rowid = ?1",
                                           doc);
        if (!cleared) return failed(cleared.error());
    }
    // Each word's tokens are those of its first PREFIX_MAX characters' kept
    // prefixes; the keyed context is made only when a word's are not
    // remembered. Each distinct token is written once: the table keeps no
    // positions, so a repeat (a word met twice, or words sharing a prefix)
    // would only cost its tokenizer and its pending list a lookup each.
    std::optional<crypto::HmacSha256Keyed> mac;
    const auto tokens_of = [&](std::string_view head) {
        if (!mac) mac.emplace(key.reveal());
        SearchTokenMemo::WordTokens out;
        for (const std::string& prefix : search::word_prefixes(head))
            out.digests[out.count++] = token_digest(*mac, prefix);
        return out;
    };
    if (memo != nullptr && memo->tokens.size() > TOKENS_REMEMBERED) memo->tokens.clear();
    std::vector<std::uint64_t> digests;
    const auto add = [&](const SearchTokenMemo::WordTokens& word) {
        digests.insert(digests.end(), word.digests.begin(), word.digests.begin() + static_cast<std::ptrdiff_t>(word.count));
    };
    for (const search::Word& word : search::split_words(text)) {
        const std::string_view head = unicode::first_scalars(word.folded, search::PREFIX_MAX);
        if (memo == nullptr) {
            add(tokens_of(head));
            continue;
        }
        auto at = memo->tokens.find(head);
        if (at == memo->tokens.end()) at = memo->tokens.emplace(std::string(head), tokens_of(head)).first;
        add(at->second);
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    std::string tokens;
    tokens.reserve(digests.size() * (TOKEN_CHARACTERS + 1));
    for (const std::uint64_t digest : digests) {
        if (!tokens.empty()) tokens += ' ';
        append_token(tokens, digest);
    }
    if (tokens.empty()) return {};
    auto added = m_db.execute_cached(title ? "INSERT INTO ruvek_search_title_words (rowid, tokens) VALUES (?1, ?2)"
                                           : "INSERT INTO ruvek_search_message_words (rowid, tokens) VALUES (?1, ?2)",
                                     doc, tokens);
    if (!added) return failed(added.error());
    return {};
}

Result<bool> RuvekStore::index_older_rows(std::size_t batch) {
    OperationScope scope(*this);
    if (!m_db.is_autocommit()) return fail("Unable to index Ruvek search: a transaction is open");
    auto transaction = TRY(begin_ruvek_transaction(m_db));
    struct Progress {
        std::string phase;
        std::string cursor;
    };
    const auto read_progress = [&]() -> Result<std::optional<Progress>> {
        auto row = m_db.query_one(
            "SELECT backfill_phase, backfill_cursor FROM ruvek_search_accounts WHERE owner_account_ref = ?1",
            [](const storage::Statement& r) { return Progress{r.column_text(0), r.column_text(1)}; }, m_owner);
        if (!row) return fail("Unable to read Ruvek search progress: " + row.error());
        return std::move(*row);
    };
    std::optional<Progress> progress = TRY(read_progress());
    if (!progress) {
        // An account that holds no conversation has nothing older to index:
        // its key is made with its first indexed row, so the ticks of a start
        // write nothing for it.
        auto any = m_db.query_one(
            "SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 LIMIT 1",
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner);
        if (!any) return fail("Unable to index Ruvek search: " + any.error());
        if (!*any) return true;
        TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, true));
        progress = TRY(read_progress());
        if (!progress) return fail("Unable to read Ruvek search progress: no rows returned");
    }
    if (progress->phase == "done") return true;
    TRY(hold_step_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, m_search_tokens));
    const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(batch, 1));
    // The step walks the rows in the order of their rowids, the order the
    // full-text table numbers its documents by: each step's rows then make
    // one run at the end of the table (a rowid below the last one written
    // makes it write what it holds as a segment of its own), its row sizes
    // are written to the same few pages, and the rows are read in the order
    // they lie in the file. A step looks at a window of rowids at most, so
    // the rows of other accounts (or of other roles) it passes over cost it
    // a bounded time too. The "+" keeps the planner off the indexes that
    // lead with the account, through which it would sort all of the
    // account's rows for every step.
    const std::int64_t window = std::max<std::int64_t>(limit * 8, 256);
    const std::int64_t after = rowid_cursor(progress->cursor);
    std::int64_t next = after;
    std::size_t taken = 0;
    const bool titles = progress->phase == "titles";
    if (titles) {
        auto rows = m_db.query_all(
            "SELECT " + std::string(CONVERSATION_COLUMNS) +
                ", rowid FROM ruvek_conversations WHERE rowid > ?2 AND rowid <= ?2 + ?4 AND +owner_account_ref = ?1"
                " ORDER BY rowid LIMIT ?3",
            [&](const storage::Statement& row) -> Result<std::pair<types::RuvekConversationSummary, std::int64_t>> {
                return std::pair(TRY(row_to_conversation_summary(row, op_cipher(), m_owner)), row.column_int64(5));
            },
            m_owner, after, limit, window);
        if (!rows) return fail("Unable to index Ruvek search: " + rows.error());
        for (const auto& [summary, rowid] : *rows) {
            TRY(index_search_text(summary.conversation_id, "", TITLE_KIND, summary.title, &m_search_tokens, rowid));
            next = rowid;
        }
        taken = rows->size();
    } else {
        auto rows = m_db.query_all(
            "SELECT " + std::string(MESSAGE_COLUMNS) +
                ", rowid FROM ruvek_messages WHERE rowid > ?2 AND rowid <= ?2 + ?4 AND +owner_account_ref = ?1"
                " AND role IN ('user', 'assistant') ORDER BY rowid LIMIT ?3",
            [&](const storage::Statement& row) -> Result<std::pair<types::RuvekMessage, std::int64_t>> {
                return std::pair(TRY(row_to_message(row, op_cipher(), m_owner)), row.column_int64(8));
            },
            m_owner, after, limit, window);
        if (!rows) return fail("Unable to index Ruvek search: " + rows.error());
        for (const auto& [message, rowid] : *rows) {
            TRY(index_search_text(message.conversation_id, message.message_id, MESSAGE_KIND, message.content,
                                  &m_search_tokens, rowid));
            next = rowid;
        }
        taken = rows->size();
    }
    std::string phase = progress->phase;
    std::string cursor = std::to_string(next);
    if (taken < static_cast<std::size_t>(limit)) {
        // The window held fewer: the walk goes on after it, or the kind is
        // done when no row lies beyond it (a row written since is indexed as
        // it is written).
        auto last = m_db.query_one(titles ? "SELECT MAX(rowid) FROM ruvek_conversations"
                                          : "SELECT MAX(rowid) FROM ruvek_messages",
                                   [](const storage::Statement& row) { return row.column_int64(0); });
        if (!last) return fail("Unable to index Ruvek search: " + last.error());
        if (after + window < last->value_or(0)) {
            cursor = std::to_string(after + window);
        } else {
            phase = titles ? "messages" : "done";
            cursor.clear();
        }
    }
    auto moved = m_db.execute(
        "UPDATE ruvek_search_accounts SET backfill_phase = ?1, backfill_cursor = ?2 WHERE owner_account_ref = ?3",
        phase, cursor, m_owner);
    if (!moved) return fail("Unable to index Ruvek search: " + moved.error());
    TALIX_FAILPOINT("ruvek_store.search_index_step_written");
    TRY(commit_ruvek_transaction(transaction));
    return phase == "done";
}

Result<bool> RuvekStore::index_imported_rows(std::size_t characters) {
    OperationScope scope(*this);
    if (!m_db.is_autocommit()) return fail("Unable to index Ruvek search: a transaction is open");
    auto transaction = TRY(begin_ruvek_transaction(m_db));
    struct Pending {
        std::string conversation_id;
        std::int64_t next_order = 0;
    };
    auto pending = m_db.query_one(
        "SELECT conversation_id, next_order FROM ruvek_search_pending WHERE owner_account_ref = ?1"
        " ORDER BY conversation_id LIMIT 1",
        [](const storage::Statement& row) { return Pending{row.column_text(0), row.column_int64(1)}; }, m_owner);
    if (!pending) return fail("Unable to read Ruvek search progress: " + pending.error());
    if (!*pending) return true;
    // The conversation's messages in their order, each opened as it is
    // reached, until `characters` of text are taken (one message at least).
    std::vector<types::RuvekMessage> messages;
    std::optional<std::int64_t> stopped_at;
    {
        auto statement = m_db.prepare(
            "SELECT " + std::string(MESSAGE_COLUMNS) +
            ", provider_order FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " AND provider_order >= ?3 ORDER BY provider_order");
        if (!statement) return fail("Unable to index Ruvek search: " + statement.error());
        TRY(statement->bind(1, m_owner));
        TRY(statement->bind(2, (*pending)->conversation_id));
        TRY(statement->bind(3, (*pending)->next_order));
        std::size_t size = 0;
        while (true) {
            auto step = statement->step();
            if (!step) return fail("Unable to index Ruvek search: " + step.error());
            if (*step != storage::Step::Row) break;
            if (size >= std::max<std::size_t>(characters, 1)) {
                stopped_at = statement->column_int64(8);
                break;
            }
            types::RuvekMessage message = TRY(row_to_message(*statement, op_cipher(), m_owner));
            if (!indexed_role(message.role)) continue;
            size += message.content.size();
            messages.push_back(std::move(message));
        }
    }
    TRY(hold_step_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, m_search_tokens));
    for (const types::RuvekMessage& message : messages)
        TRY(index_search_text(message.conversation_id, message.message_id, MESSAGE_KIND, message.content, &m_search_tokens));
    auto moved = stopped_at ? m_db.execute(
                                  "UPDATE ruvek_search_pending SET next_order = ?1 WHERE owner_account_ref = ?2"
                                  " AND conversation_id = ?3",
                                  *stopped_at, m_owner, (*pending)->conversation_id)
                            : m_db.execute(
                                  "DELETE FROM ruvek_search_pending WHERE owner_account_ref = ?1 AND conversation_id = ?2",
                                  m_owner, (*pending)->conversation_id);
    if (!moved) return fail("Unable to index Ruvek search: " + moved.error());
    TALIX_FAILPOINT("ruvek_store.search_import_step_written");
    TRY(commit_ruvek_transaction(transaction));
    return false;
}

Result<bool> RuvekStore::search_index_slice(std::chrono::milliseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    // The tokens a slice computed are not kept past it.
    struct Forget {
        SearchTokenMemo& memo;
        ~Forget() {
            memo.tokens.clear();
            memo.key.reset();
        }
    } forget{m_search_tokens};
    bool older = false;
    bool imported = false;
    while (true) {
        // A step that finds its kind done costs one short read; only a step
        // that leaves work counts against the budget.
        bool left = false;
        if (!older) {
            older = TRY(index_older_rows(SEARCH_INDEX_STEP));
            left = !older;
        } else if (!imported) {
            imported = TRY(index_imported_rows(SEARCH_STEP_CHARACTERS));
            left = !imported;
        } else {
            break;
        }
        if (left && std::chrono::steady_clock::now() >= until) return false;
    }
    std::lock_guard lock(g_whole_mutex);
    g_whole_indexes.insert(whole_key(m_cipher->database_path(), m_owner));
    return true;
}

Result<bool> RuvekStore::search_index_complete() {
    auto state = m_db.query_one_cached(
        "SELECT backfill_phase, EXISTS (SELECT 1 FROM ruvek_search_pending WHERE owner_account_ref = ?1)"
        " FROM ruvek_search_accounts WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) { return row.column_text(0) == "done" && row.column_int64(1) == 0; },
        m_owner);
    if (!state) return fail("Unable to read Ruvek search progress: " + state.error());
    if (*state) return **state;
    auto any = m_db.query_one_cached(
        "SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 LIMIT 1",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner);
    if (!any) return fail("Unable to read Ruvek search progress: " + any.error());
    return !*any;
}

Result<std::vector<RuvekSearchResult>> RuvekStore::search_conversations(std::string_view query,
                                                                        std::optional<std::int64_t> limit) {
    const std::vector<std::string> words = TRY(search::query_words(query));
    const std::int64_t wanted = limit.value_or(search::DEFAULT_RESULT_LIMIT);
    if (wanted < 1 || wanted > search::RESULT_LIMIT_MAX) return fail(std::string(search::LIMIT_INVALID));
    OperationScope scope(*this);
    std::vector<std::vector<std::string>> lookups;
    for (const std::string& word : words) {
        if (unicode::scalar_count(word) < search::PREFIX_MIN) continue;
        std::vector<std::string> prefixes = search::lookup_prefixes(word);
        if (std::find(lookups.begin(), lookups.end(), prefixes) == lookups.end()) lookups.push_back(std::move(prefixes));
    }
    std::vector<RuvekSearchResult> out;
    if (lookups.empty()) return out;
    const std::optional<SecretBuffer> key =
        TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, false));
    if (!key) return out;
    std::unordered_set<std::string> found;
    const auto title_of = [&](std::string_view conversation_id) -> Result<std::optional<std::string>> {
        auto read = m_db.query_one_cached(
            "SELECT " + std::string(CONVERSATION_COLUMNS) +
                " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
                std::string(NOT_BEING_IMPORTED),
            [&](const storage::Statement& row) { return row_to_conversation_summary(row, op_cipher(), m_owner); },
            m_owner, conversation_id);
        if (!read) return fail("Unable to load Ruvek conversation: " + read.error());
        if (!*read) return std::optional<std::string>();
        return std::optional<std::string>(std::move((*read)->title));
    };
    // While some of the account's documents are only in the earlier form,
    // it answers for them too.
    auto earlier = m_db.query_one_cached(
        "SELECT 1 FROM ruvek_search_docs WHERE owner_account_ref = ?1 LIMIT 1",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner);
    if (!earlier) return fail("Unable to search Ruvek conversations: " + earlier.error());
    crypto::HmacSha256Keyed mac{key->reveal()};
    struct Source {
        int kind;
        bool earlier;
    };
    std::vector<Source> sources = {{TITLE_KIND, false}, {MESSAGE_KIND, false}};
    if (*earlier) sources = {{TITLE_KIND, false}, {TITLE_KIND, true}, {MESSAGE_KIND, false}, {MESSAGE_KIND, true}};
    for (const Source& source : sources) {
        const int kind = source.kind;
        std::vector<std::vector<std::string>> tokens;
        for (const std::vector<std::string>& prefixes : lookups) {
            std::vector<std::string>& group = tokens.emplace_back();
            for (const std::string& prefix : prefixes)
                group.push_back(source.earlier ? earlier_token(mac, kind, prefix) : search_token(mac, prefix));
        }
        const std::string expression = match_expression(tokens);
        const std::string_view sql = source.earlier ? EARLIER_CANDIDATES
                                     : kind == TITLE_KIND ? TITLE_CANDIDATES
                                                          : MESSAGE_CANDIDATES;
        std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
        bool more = true;
        while (more && out.size() < static_cast<std::size_t>(wanted)) {
            auto page = m_db.query_all_cached(
                sql,
                [](const storage::Statement& row) {
                    return Result<Candidate>(Candidate{row.column_int64(0), row.column_text(1), row.column_text(2)});
                },
                expression, cursor, m_owner);
            if (!page) return fail("Unable to search Ruvek conversations: " + page.error());
            more = page->size() == static_cast<std::size_t>(CANDIDATE_PAGE);
            for (Candidate& candidate : *page) {
                cursor = candidate.doc;
                if (out.size() >= static_cast<std::size_t>(wanted)) break;
                if (found.contains(candidate.conversation_id)) continue;
                RuvekSearchResult result;
                result.conversation_id = candidate.conversation_id;
                std::optional<std::vector<search::Segment>> passage;
                if (kind == TITLE_KIND) {
                    if (!candidate.message_id.empty()) continue;
                    auto title = TRY(title_of(candidate.conversation_id));
                    if (!title) continue;
                    passage = search::excerpt(*title, words);
                    result.title = std::move(*title);
                } else {
                    if (candidate.message_id.empty()) continue;
                    auto read = m_db.query_one_cached(
                        "SELECT " + std::string(MESSAGE_COLUMNS) +
                            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
                        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); },
                        m_owner, candidate.message_id);
                    if (!read) return fail("Unable to load Ruvek message: " + read.error());
                    if (!*read || !indexed_role((*read)->role)) continue;
                    passage = search::excerpt((*read)->content, words);
                    if (!passage) continue;
                    auto title = TRY(title_of(candidate.conversation_id));
                    if (!title) continue;
                    result.title = std::move(*title);
                    result.message_id = candidate.message_id;
                }
                if (!passage) continue;
                result.excerpt = std::move(*passage);
                found.insert(result.conversation_id);
                out.push_back(std::move(result));
            }
        }
    }
    return out;
}

}  // namespace talix::ruvek::store
