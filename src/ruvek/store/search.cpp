// The conversation search. Titles and messages are sealed at rest, so the
// index holds no word of them: each row is the HMAC-SHA-256 (cut to 16
// bytes) of one folded word prefix, under a random key of the account that
// is itself sealed by the field cipher (as every other sealed value, bound
// to the account), beside the number of the title or message it came from. A
// search looks its words' digests up, reads and opens only the rows they
// name, newest first, and checks each against the opened text before it
// counts, so a digest that collides or a row rewritten since never shows a
// wrong passage. The index rows of a title or message are written in the
// transaction that writes it and go with the conversation's delete. Rows
// written before the index existed are indexed in bounded steps, each one
// transaction that also moves the account's cursor; a search takes one such
// step and then answers from what is indexed. A search
// of an account whose index is whole takes no write lock.
#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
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
constexpr std::size_t DIGEST_SIZE = 16;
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

std::vector<std::uint8_t> digest(const SecretBuffer& key, std::string_view prefix) {
    const crypto::HmacSha256 mac = crypto::hmac_sha256(key.reveal(), crypto::as_bytes(prefix));
    return {mac.begin(), mac.begin() + DIGEST_SIZE};
}

bool indexed_role(std::string_view role) { return role == "user" || role == "assistant"; }

struct Candidate {
    std::int64_t doc = 0;
    std::string conversation_id;
    std::string message_id;
};

// The SQL of one page of candidate documents: those of kind ?2 holding the
// first digest (?3) and each further digest (?5 on), numbered below the
// cursor (?4), newest first.
std::string candidate_sql(std::size_t further) {
    std::string sql =
        "SELECT t.doc, d.conversation_id, d.message_id FROM ruvek_search_terms t"
        " JOIN ruvek_search_docs d ON d.doc = t.doc"
        " WHERE t.owner_account_ref = ?1 AND t.term = ?3 AND t.kind = ?2 AND t.doc < ?4";
    for (std::size_t i = 0; i < further; ++i) {
        sql += " AND EXISTS (SELECT 1 FROM ruvek_search_terms u WHERE u.owner_account_ref = ?1 AND u.term = ?" +
               std::to_string(5 + i) + " AND u.kind = t.kind AND u.doc = t.doc)";
    }
    sql += " ORDER BY t.doc DESC LIMIT " + std::to_string(CANDIDATE_PAGE);
    return sql;
}

}  // namespace

void forget_opened_search_keys() {
    std::lock_guard lock(g_opened_keys_mutex);
    g_opened_keys.clear();
}

Result<void> RuvekStore::index_search_text(std::string_view conversation_id, std::string_view message_id, int kind,
                                           std::string_view text) {
    // An account whose first indexed row is the title of its first
    // conversation has nothing older to index.
    std::string_view first_phase = "titles";
    if (kind == TITLE_KIND) {
        auto older = m_db.query_one(
            "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 LIMIT 2))"
            " + (SELECT COUNT(*) FROM (SELECT 1 FROM ruvek_messages WHERE owner_account_ref = ?1 LIMIT 1))",
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner);
        if (!older) return fail("Unable to index Ruvek search: " + older.error());
        if (older->value_or(0) <= 1) first_phase = "done";
    }
    const std::optional<SecretBuffer> key =
        TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, true, first_phase));
    auto existing = m_db.query_one(
        "SELECT doc FROM ruvek_search_docs WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND message_id = ?3",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id, message_id);
    if (!existing) return fail("Unable to index Ruvek search: " + existing.error());
    std::int64_t doc = 0;
    if (*existing) {
        doc = **existing;
        auto cleared = m_db.execute_cached("DELETE FROM ruvek_search_terms WHERE doc = ?1", doc);
        if (!cleared) return fail("Unable to index Ruvek search: " + cleared.error());
    } else {
        auto added = m_db.execute_cached(
            "INSERT INTO ruvek_search_docs (owner_account_ref, conversation_id, message_id) VALUES (?1, ?2, ?3)",
            m_owner, conversation_id, message_id);
        if (!added) return fail("Unable to index Ruvek search: " + added.error());
        doc = m_db.last_insert_rowid();
    }
    for (const std::string& prefix : search::index_prefixes(text)) {
        auto added = m_db.execute_cached(
            "INSERT OR IGNORE INTO ruvek_search_terms (owner_account_ref, term, kind, doc) VALUES (?1, ?2, ?3, ?4)",
            m_owner, digest(*key, prefix), kind, doc);
        if (!added) return fail("Unable to index Ruvek search: " + added.error());
    }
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
        TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, true));
        progress = TRY(read_progress());
        if (!progress) return fail("Unable to read Ruvek search progress: no rows returned");
    }
    if (progress->phase == "done") return true;
    const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(batch, 1));
    std::size_t taken = 0;
    std::string next = progress->cursor;
    if (progress->phase == "titles") {
        auto rows = m_db.query_all(
            "SELECT " + std::string(CONVERSATION_COLUMNS) +
                " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id > ?2"
                " ORDER BY conversation_id LIMIT ?3",
            [&](const storage::Statement& row) { return row_to_conversation_summary(row, op_cipher(), m_owner); },
            m_owner, progress->cursor, limit);
        if (!rows) return fail("Unable to index Ruvek search: " + rows.error());
        for (const types::RuvekConversationSummary& summary : *rows) {
            TRY(index_search_text(summary.conversation_id, "", TITLE_KIND, summary.title));
            next = summary.conversation_id;
        }
        taken = rows->size();
    } else {
        auto rows = m_db.query_all(
            "SELECT " + std::string(MESSAGE_COLUMNS) +
                " FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id > ?2"
                " AND role IN ('user', 'assistant') ORDER BY message_id LIMIT ?3",
            [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
            progress->cursor, limit);
        if (!rows) return fail("Unable to index Ruvek search: " + rows.error());
        for (const types::RuvekMessage& message : *rows) {
            TRY(index_search_text(message.conversation_id, message.message_id, MESSAGE_KIND, message.content));
            next = message.message_id;
        }
        taken = rows->size();
    }
    std::string phase = progress->phase;
    if (taken < static_cast<std::size_t>(limit)) {
        phase = phase == "titles" ? "messages" : "done";
        next.clear();
    }
    auto moved = m_db.execute(
        "UPDATE ruvek_search_accounts SET backfill_phase = ?1, backfill_cursor = ?2 WHERE owner_account_ref = ?3",
        phase, next, m_owner);
    if (!moved) return fail("Unable to index Ruvek search: " + moved.error());
    TALIX_FAILPOINT("ruvek_store.search_index_step_written");
    TRY(commit_ruvek_transaction(transaction));
    return phase == "done";
}

Result<bool> RuvekStore::search_index_complete() {
    auto phase = m_db.query_one_cached(
        "SELECT backfill_phase FROM ruvek_search_accounts WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner);
    if (!phase) return fail("Unable to read Ruvek search progress: " + phase.error());
    if (*phase) return **phase == "done";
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
    if (!TRY(search_index_complete())) (void)TRY(index_older_rows(SEARCH_INDEX_STEP));
    OperationScope scope(*this);
    std::vector<std::string> lookups;
    for (const std::string& word : words) {
        if (unicode::scalar_count(word) < search::PREFIX_MIN) continue;
        std::string prefix = search::lookup_prefix(word);
        if (std::find(lookups.begin(), lookups.end(), prefix) == lookups.end()) lookups.push_back(std::move(prefix));
    }
    std::vector<RuvekSearchResult> out;
    if (lookups.empty()) return out;
    const std::optional<SecretBuffer> key =
        TRY(account_search_key(m_db, op_cipher(), m_cipher->database_path(), m_owner, false));
    if (!key) return out;
    // The longest prefix first: it names the fewest rows to walk.
    std::stable_sort(lookups.begin(), lookups.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::vector<std::vector<std::uint8_t>> digests;
    for (const std::string& prefix : lookups) digests.push_back(digest(*key, prefix));
    const std::string sql = candidate_sql(digests.size() - 1);
    std::unordered_set<std::string> found;
    const auto title_of = [&](std::string_view conversation_id) -> Result<std::optional<std::string>> {
        auto read = m_db.query_one_cached(
            "SELECT " + std::string(CONVERSATION_COLUMNS) +
                " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2",
            [&](const storage::Statement& row) { return row_to_conversation_summary(row, op_cipher(), m_owner); },
            m_owner, conversation_id);
        if (!read) return fail("Unable to load Ruvek conversation: " + read.error());
        if (!*read) return std::optional<std::string>();
        return std::optional<std::string>(std::move((*read)->title));
    };
    // One statement for every page of both kinds, bound again each time.
    auto statement = m_db.prepare(sql);
    if (!statement) return fail("Unable to search Ruvek conversations: " + statement.error());
    TRY(statement->bind(1, m_owner));
    TRY(statement->bind(3, digests[0]));
    for (std::size_t i = 1; i < digests.size(); ++i) TRY(statement->bind(static_cast<int>(4 + i), digests[i]));
    for (const int kind : {TITLE_KIND, MESSAGE_KIND}) {
        std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
        bool more = true;
        while (more && out.size() < static_cast<std::size_t>(wanted)) {
            statement->reset();
            TRY(statement->bind(2, kind));
            TRY(statement->bind(4, cursor));
            auto page = statement->query_all([](const storage::Statement& row) {
                return Result<Candidate>(Candidate{row.column_int64(0), row.column_text(1), row.column_text(2)});
            });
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
                    auto title = TRY(title_of(candidate.conversation_id));
                    if (!title) continue;
                    passage = search::excerpt(*title, words);
                    result.title = std::move(*title);
                } else {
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
