// Fuzzes the mappers of stored projection rows into the conversation view's
// records: the tolerant JSON and string-list readers and the message, card,
// receipt and attachment mappers, fed the input as every stored JSON column
// and as the opened payload. The readers never fail, a string list holds
// only strings, each object has exactly its members, and every record writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/messages/conversation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::messages;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const json::Value payload = parse_json(text);
    const auto strings = parse_string_array(text);
    if (payload.is_array()) {
        std::size_t count = 0;
        for (const auto& element : payload) count += element.is_string() ? 1 : 0;
        fuzz::check(strings.size() == count, "the string list keeps exactly the string elements");
    } else {
        fuzz::check(strings.empty(), "anything but an array gives no strings");
    }

    MessageColumns columns;
    columns.message_id = "message.one";
    columns.conversation_id = "conversation.one";
    columns.attachment_ids_json = text;
    columns.metadata_json = text;
    columns.event_id = size % 2 ? std::optional<std::string>("event.one") : std::nullopt;
    auto record = map_message_row(columns);
    fuzz::check(record.provenance.is_null() != columns.event_id.has_value(), "provenance follows the event");
    fuzz::check(json::write_compact(message_json(record)).has_value(), "a mapped message writes");
    apply_message_payload(record, payload);
    fuzz::check(record.metadata == payload, "a sealed message's metadata is its payload");
    fuzz::check(json::write_compact(message_json(record)).has_value(), "an opened message writes");

    const std::pair<CardKind, std::size_t> kinds[] = {
        {CardKind::rich_block, 6}, {CardKind::tool_card, 7}, {CardKind::thinking_card, 6}};
    for (const auto& [kind, members] : kinds) {
        CardColumns card_columns;
        card_columns.card_id = "card.one";
        card_columns.json_column = text;
        json::Value card = plain_card_object(kind, card_columns);
        fuzz::check(card.size() == members, "a card has exactly its members");
        apply_card_payload(kind, card, payload);
        fuzz::check(card.size() == members, "an opened card has exactly its members");
        fuzz::check(json::write_compact(json::Ordered(card)).has_value(), "a card writes");
    }
    ReceiptColumns receipt_columns;
    receipt_columns.receipt_id = "receipt.one";
    receipt_columns.artifact_ids_json = text;
    receipt_columns.metadata_json = text;
    const json::Value receipt = receipt_object(receipt_columns, payload);
    fuzz::check(receipt.size() == 7 && receipt["metadata"] == payload, "a receipt has its seven members");
    AttachmentColumns attachment_columns;
    attachment_columns.attachment_id = "attachment.one";
    attachment_columns.metadata_json = text;
    const json::Value attachment = attachment_object(attachment_columns, payload);
    fuzz::check(attachment.size() == 8 && attachment["metadata"] == payload, "an attachment has its eight members");
    return 0;
}
