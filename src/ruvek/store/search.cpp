// The conversation search. Titles and messages are sealed at rest, so the
// index holds no word of them: each document (a title or a message) is one
// row of a contentless full-text table whose tokens are the HMAC-SHA-256
// (cut to 16 bytes, in hex, after a letter naming the kind) of its folded
// word prefixes, under a random key of the account that is itself sealed by
// the field cipher (as every other sealed value, bound to the account); the
// row's number is the document's. SQLite keeps one compact list of
// documents per token and nothing else, so the index stays near the size of
// a plain full-text index of the same words. A search looks its words'
// tokens up, reads and opens only the rows they name, newest first, and
// checks each against the opened text before it counts, so a digest that
// collides or a row rewritten since never shows a wrong passage. The index
// rows of a title or message are written in the transaction that writes it
// and go with the conversation's delete.
//
// What is not indexed as it is written is indexed in the background, in
// bounded steps of one short transaction each that also records how far it
// came (search_index_slice, which the scheduler's worker runs): the rows of
// the first index moved over document by document, rows written before the
// index existed, and the messages of an imported conversation. A search
// never takes such a step: it answers from what is indexed and says whether
// anything is left. It takes no write lock.
#include <algorithm>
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

char kind_letter(int kind) { return kind == TITLE_KIND ? 't' : 'm'; }

// The index's token of one folded prefix of a document of `kind`, under the
// account's key taken once for all the prefixes of a text.
std::string search_token(crypto::HmacSha256Keyed& key, int kind, std::string_view prefix) {
    const crypto::HmacSha256 mac = key.digest(prefix);
    return kind_letter(kind) +
           crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), DIGEST_SIZE));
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

// One page of candidate documents: the account's, holding every token of
// the match expression (?1), numbered below the cursor (?2), newest first.
constexpr std::string_view CANDIDATE_SQL =
    "SELECT f.rowid, d.conversation_id, d.message_id FROM ruvek_search_index f"
    " JOIN ruvek_search_docs d ON d.doc = f.rowid"
    " WHERE ruvek_search_index MATCH ?1 AND f.rowid < ?2 AND d.owner_account_ref = ?3"
    " ORDER BY f.rowid DESC LIMIT 64";
static_assert(CANDIDATE_PAGE == 64);

// Every token as a quoted phrase, all of them required.
std::string match_expression(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& t : tokens) {
        if (!out.empty()) out += " AND ";
        out += '"' + t + '"';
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
                                           std::string_view text, SearchTokenMemo* memo) {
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
    auto existing = m_db.query_one_cached(
        "SELECT doc FROM ruvek_search_docs WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND message_id = ?3",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id, message_id);
    if (!existing) return fail("Unable to index Ruvek search: " + existing.error());
    std::int64_t doc = 0;
    if (*existing) {
        doc = **existing;
        // The document's tokens go whole (a contentless row cannot be
        // changed in place), and any rows of the first index it still has.
        auto cleared = m_db.execute_cached("DELETE FROM ruvek_search_index WHERE rowid = ?1", doc);
        if (cleared) cleared = m_db.execute_cached("DELETE FROM ruvek_search_terms WHERE doc = ?1", doc);
        if (!cleared) return fail("Unable to index Ruvek search: " + cleared.error());
    } else {
        auto added = m_db.execute_cached(
            "INSERT INTO ruvek_search_docs (owner_account_ref, conversation_id, message_id) VALUES (?1, ?2, ?3)",
            m_owner, conversation_id, message_id);
        if (!added) return fail("Unable to index Ruvek search: " + added.error());
        doc = m_db.last_insert_rowid();
    }
    std::string tokens;
    crypto::HmacSha256Keyed mac{key->reveal()};
    for (const std::string& prefix : search::index_prefixes(text)) {
        if (!tokens.empty()) tokens += ' ';
        if (memo == nullptr) {
            tokens += search_token(mac, kind, prefix);
            continue;
        }
        auto [at, fresh] = memo->try_emplace(kind_letter(kind) + prefix);
        if (fresh) at->second = search_token(mac, kind, prefix);
        tokens += at->second;
    }
    if (tokens.empty()) return {};
    auto added = m_db.execute_cached("INSERT INTO ruvek_search_index (rowid, tokens) VALUES (?1, ?2)", doc, tokens);
    if (!added) return fail("Unable to index Ruvek search: " + added.error());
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
    const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(batch, 1));
    std::size_t taken = 0;
    std::string next = progress->cursor;
    SearchTokenMemo memo;
    if (progress->phase == "titles") {
        auto rows = m_db.query_all(
            "SELECT " + std::string(CONVERSATION_COLUMNS) +
                " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id > ?2"
                " ORDER BY conversation_id LIMIT ?3",
            [&](const storage::Statement& row) { return row_to_conversation_summary(row, op_cipher(), m_owner); },
            m_owner, progress->cursor, limit);
        if (!rows) return fail("Unable to index Ruvek search: " + rows.error());
        for (const types::RuvekConversationSummary& summary : *rows) {
            TRY(index_search_text(summary.conversation_id, "", TITLE_KIND, summary.title, &memo));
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
            TRY(index_search_text(message.conversation_id, message.message_id, MESSAGE_KIND, message.content, &memo));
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

Result<bool> RuvekStore::convert_search_rows(std::size_t rows) {
    if (!m_db.is_autocommit()) return fail("Unable to move the Ruvek search index: a transaction is open");
    auto transaction = TRY(begin_ruvek_transaction(m_db));
    const auto failed = [](const std::string& cause) { return fail("Unable to move the Ruvek search index: " + cause); };
    auto next = m_db.query_one("SELECT next_doc FROM ruvek_search_conversion WHERE id = 'default'",
                               [](const storage::Statement& row) { return row.column_int64(0); });
    if (!next) return failed(next.error());
    const std::int64_t from = next->value_or(0);
    // Whole documents in their order, until `rows` digests are taken; the
    // by-document index holds every column of a row, so only it is read.
    struct Moved {
        std::int64_t doc = 0;
        std::string tokens;
    };
    std::vector<Moved> moved;
    std::size_t taken = 0;
    bool exhausted = true;
    {
        auto statement = m_db.prepare(
            "SELECT doc, kind, term FROM ruvek_search_terms INDEXED BY ruvek_search_terms_by_doc"
            " WHERE doc >= ?1 ORDER BY doc");
        if (!statement) return failed(statement.error());
        TRY(statement->bind(1, from));
        while (true) {
            auto step = statement->step();
            if (!step) return failed(step.error());
            if (*step != storage::Step::Row) break;
            const std::int64_t doc = statement->column_int64(0);
            if (moved.empty() || moved.back().doc != doc) {
                if (taken >= std::max<std::size_t>(rows, 1)) {
                    exhausted = false;
                    break;
                }
                moved.push_back(Moved{doc, {}});
            }
            const std::string term = statement->column_text(2);
            std::string& tokens = moved.back().tokens;
            if (!tokens.empty()) tokens += ' ';
            tokens += kind_letter(static_cast<int>(statement->column_int64(1))) + crypto::hex_lower(term);
            ++taken;
        }
    }
    for (const Moved& m : moved) {
        auto added = m_db.execute_cached("INSERT INTO ruvek_search_index (rowid, tokens) VALUES (?1, ?2)", m.doc,
                                         m.tokens);
        if (!added) return failed(added.error());
    }
    if (!moved.empty()) {
        auto removed = m_db.execute("DELETE FROM ruvek_search_terms WHERE doc >= ?1 AND doc <= ?2", moved.front().doc,
                                    moved.back().doc);
        if (!removed) return failed(removed.error());
        auto recorded = m_db.execute(
            "UPDATE ruvek_search_conversion SET next_doc = ?1, updated_at = ?2 WHERE id = 'default'",
            moved.back().doc + 1, now());
        if (!recorded) return failed(recorded.error());
    }
    TALIX_FAILPOINT("ruvek_store.search_conversion_step_written");
    TRY(commit_ruvek_transaction(transaction));
    return exhausted;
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
    SearchTokenMemo memo;
    for (const types::RuvekMessage& message : messages)
        TRY(index_search_text(message.conversation_id, message.message_id, MESSAGE_KIND, message.content, &memo));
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
    bool moved = false;
    bool older = false;
    bool imported = false;
    while (true) {
        // A step that finds its kind done costs one short read; only a step
        // that leaves work counts against the budget.
        bool left = false;
        if (!moved) {
            moved = TRY(convert_search_rows(SEARCH_CONVERSION_STEP));
            left = !moved;
        } else if (!older) {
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
        "SELECT backfill_phase, EXISTS (SELECT 1 FROM ruvek_search_terms WHERE owner_account_ref = ?1),"
        " EXISTS (SELECT 1 FROM ruvek_search_pending WHERE owner_account_ref = ?1)"
        " FROM ruvek_search_accounts WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) {
            return row.column_text(0) == "done" && row.column_int64(1) == 0 && row.column_int64(2) == 0;
        },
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
    // One statement for every page of both kinds, bound again each time.
    auto statement = m_db.prepare(std::string(CANDIDATE_SQL));
    if (!statement) return fail("Unable to search Ruvek conversations: " + statement.error());
    crypto::HmacSha256Keyed mac{key->reveal()};
    for (const int kind : {TITLE_KIND, MESSAGE_KIND}) {
        std::vector<std::string> tokens;
        for (const std::string& prefix : lookups) tokens.push_back(search_token(mac, kind, prefix));
        const std::string expression = match_expression(tokens);
        std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
        bool more = true;
        while (more && out.size() < static_cast<std::size_t>(wanted)) {
            statement->reset();
            TRY(statement->bind(1, expression));
            TRY(statement->bind(2, cursor));
            TRY(statement->bind(3, m_owner));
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
