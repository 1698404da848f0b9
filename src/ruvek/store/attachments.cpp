// The attachments of user messages: each one sealed whole under its own id
// and field, so no name, text or picture of it is stored in clear, and
// opened only when a request or the window asks for it.
#include "base/json.h"
#include "crypto/base64.h"
#include "ruvek/cipher/sealed_field.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view RECORD_KIND = "attachment";
constexpr std::string_view FIELD = "payload";
constexpr std::string_view UNREADABLE = "Ruvek attachment payload is invalid";

// The summary the message lists, with what is kept: the text, or the
// picture in base64.
Result<std::string> attachment_payload(std::string_view attachment_id, const attachments::ReadAttachment& a) {
    json::Value out = attachments::attachment_summary(attachment_id, a);
    if (a.kind == attachments::KIND_IMAGE)
        out["data"] = crypto::base64_encode(std::string_view(a.image));
    else
        out["text"] = a.text;
    return json::write_compact(out);
}

Result<attachments::ReadAttachment> read_attachment_payload(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(UNREADABLE));
    try {
        const json::Value& v = *parsed;
        attachments::ReadAttachment out;
        out.name = v.at("name").get<std::string>();
        out.kind = v.at("kind").get<std::string>();
        out.media_type = v.at("mediaType").get<std::string>();
        out.size = v.at("size").get<std::uint64_t>();
        out.redactions = v.at("redactions").get<std::size_t>();
        if (out.kind == attachments::KIND_IMAGE) {
            out.width = v.at("width").get<std::uint32_t>();
            out.height = v.at("height").get<std::uint32_t>();
            auto bytes = crypto::base64_decode(v.at("data").get<std::string>());
            if (!bytes) return fail(std::string(UNREADABLE));
            out.image.assign(bytes->begin(), bytes->end());
        } else {
            out.text = v.at("text").get<std::string>();
        }
        return out;
    } catch (const std::exception&) {
        return fail(std::string(UNREADABLE));
    }
}

cipher::RuvekCipherContext context(std::string_view owner, std::string_view attachment_id) {
    return cipher::RuvekCipherContext::make(std::string(owner), std::string(RECORD_KIND), std::string(attachment_id),
                                            std::string(FIELD));
}

}  // namespace

Result<void> RuvekStore::store_attachments(std::string_view conversation_id, std::string_view message_id,
                                           const std::vector<std::string>& ids,
                                           const std::vector<attachments::ReadAttachment>& attached) {
    const std::string time = now();
    for (std::size_t i = 0; i < attached.size(); ++i) {
        const std::string payload = TRY(attachment_payload(ids[i], attached[i]));
        const std::string sealed = TRY(cipher::seal_field(op_cipher(), context(m_owner, ids[i]), payload));
        auto inserted = m_db.execute(
            "INSERT INTO ruvek_message_attachments (owner_account_ref, attachment_id, conversation_id, message_id,"
            " position, payload_ciphertext, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            m_owner, ids[i], conversation_id, message_id, static_cast<std::int64_t>(i), sealed, time);
        if (!inserted) return fail("Unable to store Ruvek attachment: " + inserted.error());
    }
    return {};
}

Result<attachments::ReadAttachment> RuvekStore::attachment(std::string_view attachment_id) {
    OperationScope scope(*this);
    auto stored = m_db.query_one(
        "SELECT payload_ciphertext FROM ruvek_message_attachments WHERE owner_account_ref = ?1 AND attachment_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, attachment_id);
    if (!stored) return fail("Unable to read Ruvek attachment: " + stored.error());
    // Another account's id reads as unknown.
    if (!*stored) return fail("Ruvek attachment was not found");
    const std::string opened = TRY(cipher::open_field(op_cipher(), context(m_owner, attachment_id), **stored));
    return read_attachment_payload(opened);
}

}  // namespace talix::ruvek::store
