// Lexical vectors of profile facts: one live row per node for the current
// provider and version, older rows retired and never deleted.
#include "memory/ledger/store.h"
#include "memory/node/embedding.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {

Result<void> MemoryStore::upsert_node_embedding(std::string_view source_node_id,
                                                const std::optional<std::string>& source_event_id,
                                                std::string_view source_key, std::string_view text,
                                                std::string_view now) {
    const auto vector = node::lexical_embedding(text);
    if (!vector) return {};
    std::string id_text;
    id_text.append(source_node_id).append(":").append(node::LEXICAL_PROVIDER).append(":").append(node::LEXICAL_VERSION);
    const std::string embedding_id = node::stable_id(id_text);
    const std::string text_hash = node::stable_id(text);

    TRY(m_db.execute(
        "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2"
        " WHERE source_node_id = ?1 AND (embedding_provider != ?3 OR embedding_version != ?4 OR text_hash != ?5)",
        source_node_id, now, node::LEXICAL_PROVIDER, node::LEXICAL_VERSION, text_hash));

    std::string label_text;
    label_text.append(source_key).append(": ").append(text);
    const std::string label_hash = node::stable_id(label_text);
    return m_db.execute(
        "INSERT INTO memory_node_embeddings (embedding_id, source_node_id, source_event_id, source_type, source_key,"
        " source_label_hash, text_hash, vector_json, dimension, embedding_provider, embedding_version, created_at,"
        " updated_at, redaction_level, is_stale, invalidated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, 'standard', 0, NULL)"
        " ON CONFLICT(source_node_id, embedding_provider, embedding_version) DO UPDATE SET"
        " source_event_id = excluded.source_event_id, source_key = excluded.source_key,"
        " source_label_hash = excluded.source_label_hash, text_hash = excluded.text_hash,"
        " vector_json = excluded.vector_json, dimension = excluded.dimension, updated_at = excluded.updated_at,"
        " redaction_level = 'standard', is_stale = 0, invalidated_at = NULL",
        embedding_id, source_node_id, source_event_id, node::LEXICAL_SOURCE_TYPE, source_key, label_hash, text_hash,
        node::lexical_vector_json(*vector), static_cast<std::int64_t>(node::LEXICAL_DIMENSION),
        node::LEXICAL_PROVIDER, node::LEXICAL_VERSION, now);
}

}  // namespace talix::memory::ledger
