// The attachment commands: a chosen, dropped or pasted file read for its
// chip (its kind, size and any refusal), the stop of a chip's read, and an
// attachment that was sent opened again. Reading a file, and a PDF's text
// (in a child, bounded in time), can take a while, so the reads run on the
// blocking pool, side by side, never in the Ruvek lane; none writes.
#include <algorithm>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/chip_reads.h"
#include "ruvek/attachments/clipboard_text.h"
#include "ruvek/attachments/image_preview.h"
#include "ruvek/attachments/sniff.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/store.h"
#include "ruvek/provider/compatible_server.h"

namespace talix::ruvek::commands {

using store::RuvekStore;

namespace {

// base64 text of the largest file any kind may be.
constexpr std::size_t DATA_TEXT_LIMIT = (attachments::IMAGE_LIMIT + 2) / 3 * 4;

// The name a sentence about the source calls it by.
std::string source_label(const types::RuvekAttachmentSource& source) {
    std::string_view name = source.path ? std::string_view(*source.path) : std::string_view(source.name.value_or(""));
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    // A name refused for its characters is not repeated in the sentence.
    if (!attachments::attachment_name(name)) return "The attachment";
    return std::string(name);
}

}  // namespace

namespace {

constexpr std::string_view PDF_NOT_READ = "The PDF has not been read yet; wait for its chip to read it, then send again";
constexpr std::string_view PASTE_NOT_HELD = "The pasted text is no longer held; remove its chip and paste it again";
constexpr std::string_view PASTED_NAME = "pasted.txt";

// A paste the core read from the clipboard exists only as its kept read.
Result<attachments::ReadAttachment> kept_paste(const std::string& key) {
    if (auto kept = attachments::ChipReads::shared().kept(key)) return std::move(*kept);
    return fail(std::string(PASTE_NOT_HELD));
}

// Whether a paste's text is more than a message holds, counted only where
// its bytes leave a doubt (a scalar is one to four bytes).
bool beyond_a_message(std::string_view text) {
    if (text.size() <= store::MESSAGE_CHARACTER_LIMIT) return false;
    if (text.size() > 4 * store::MESSAGE_CHARACTER_LIMIT) return true;
    return unicode::scalar_count(text) > store::MESSAGE_CHARACTER_LIMIT;
}

// A source's bytes, the name they go by and the key their read is kept
// under (empty: not kept).
struct SourceBytes {
    std::string name;
    std::string bytes;
    std::string key;
};

Result<SourceBytes> source_bytes(const types::RuvekAttachmentSource& source) {
    if (source.path) {
        if (source.data) return fail("An attachment is either a chosen file or dropped bytes, not both");
        attachments::FileBytes file = TRY(attachments::read_file_bytes(*source.path));
        std::string key = attachments::file_read_key(*source.path, file.identity);
        return SourceBytes{std::move(file.name), std::move(file.bytes), std::move(key)};
    }
    if (!source.data || !source.name) return fail("An attachment needs a chosen file, or a name and its bytes");
    if (source.data->size() > DATA_TEXT_LIMIT)
        return fail("The file is larger than the 10 MiB any attachment may be");
    auto bytes = crypto::base64_decode(*source.data);
    if (!bytes) return fail("The dropped file's bytes did not arrive whole; drop it again");
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::string key = attachments::bytes_read_key(*source.name, text);
    return SourceBytes{*source.name, std::move(text), std::move(key)};
}

// A chip's read: kept for the send when the file stays as it was.
Result<attachments::ReadAttachment> read_for_chip(const types::RuvekAttachmentSource& source,
                                                  const attachments::ReadControl& control) {
    if (source.pasted) return kept_paste(*source.pasted);
    const SourceBytes read = TRY(source_bytes(source));
    if (!read.key.empty())
        if (auto kept = attachments::ChipReads::shared().kept(read.key)) return std::move(*kept);
    attachments::ReadAttachment out = TRY(attachments::read_attachment_bytes(read.name, read.bytes, control));
    attachments::ChipReads::shared().keep(read.key, out);
    return out;
}

// What the send takes: the chip's read of the same file, else the file read
// now, where that is quick.
Result<attachments::ReadAttachment> read_for_send(const types::RuvekAttachmentSource& source) {
    attachments::ChipReads& reads = attachments::ChipReads::shared();
    if (source.pasted) return kept_paste(*source.pasted);
    if (source.path && !source.data) {
        // A chosen file's identity needs no read of its content.
        if (auto identity = attachments::file_identity(*source.path); identity)
            if (auto kept = reads.kept(attachments::file_read_key(*source.path, *identity))) return std::move(*kept);
    }
    const SourceBytes read = TRY(source_bytes(source));
    if (!read.key.empty())
        if (auto kept = reads.kept(read.key)) return std::move(*kept);
    if (attachments::sniff(read.bytes) == attachments::Sniffed::pdf) return fail(std::string(PDF_NOT_READ));
    return attachments::read_attachment_bytes(read.name, read.bytes);
}

}  // namespace

Result<void> cancel_ruvek_attachment_read(std::string read_id) {
    attachments::ChipReads::shared().stop(std::string(unicode::trim_whitespace(read_id)));
    return {};
}

Result<std::vector<attachments::ReadAttachment>> read_turn_attachments(
    const std::vector<types::RuvekAttachmentSource>& sources) {
    if (sources.size() > attachments::MESSAGE_ATTACHMENT_LIMIT)
        return fail("A message may carry at most " + std::to_string(attachments::MESSAGE_ATTACHMENT_LIMIT) +
                    " attachments");
    std::vector<attachments::ReadAttachment> out;
    out.reserve(sources.size());
    for (const types::RuvekAttachmentSource& source : sources) {
        auto read = read_for_send(source);
        // One refused file refuses the turn: nothing is sent half.
        if (!read) return fail(source_label(source) + ": " + read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

namespace {

// What a chip shows of a read: its summary, how a text goes with the
// message, and whether the current model can take it.
Result<json::Ordered> chip_of(RuvekCommandState& state, const types::RuvekAttachmentSource& input,
                              const attachments::ReadAttachment& read) {
    json::Ordered out;
    types::RuvekProviderState provider;
    RuvekStore::SendTarget target;
    std::optional<std::string> conversation_id;
    if (input.conversation_id)
        if (const auto id = unicode::trim_whitespace(*input.conversation_id); !id.empty()) conversation_id = std::string(id);
    TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
        provider = TRY(store.provider_state());
        // Judged by what this conversation's run will be sent to: its own
        // model and answer length, not only the account's.
        target = TRY(store.send_target(conversation_id));
        return {};
    }));
    // Not sent yet, so no id.
    out = json::Ordered(attachments::attachment_summary("", read));
    out.erase("attachmentId");
    if (read.kind != attachments::KIND_IMAGE) {
        const bool whole = knowledge_context::sent_whole(model_room(state, provider, target.model, target.answer_tokens),
                                                         read.text);
        out["delivery"] = whole ? "whole" : "retrieved";
        out["deliveryText"] = std::string(whole ? knowledge_context::SENT_WHOLE : knowledge_context::SENT_RETRIEVED);
    }
    if (read.kind == attachments::KIND_IMAGE &&
        !provider::model_reads_images(provider.provider, provider.method, provider.model, provider.credential_ref))
        out["error"] = std::string(attachments::NO_IMAGES);
    else
        out["error"] = nullptr;
    return out;
}

json::Ordered refused_chip(std::string name, std::string error) {
    json::Ordered out = json::Ordered::object();
    out["name"] = std::move(name);
    out["error"] = std::move(error);
    return out;
}

// A paste read from the clipboard here: text that fits a message comes back
// as "text" for the composer; more becomes a text file's chip at once, its
// read kept under "pasted" for the send (the window holds only the chip).
Result<json::Ordered> inspect_clipboard_paste(RuvekCommandState& state, const types::RuvekAttachmentSource& input,
                                             const attachments::ReadControl& control) {
    auto read_text = attachments::read_clipboard_text();
    if (!read_text) return refused_chip(std::string(PASTED_NAME), read_text.error());
    const std::string text = std::move(read_text->value_or(std::string()));
    if (!beyond_a_message(text)) {
        json::Ordered out = json::Ordered::object();
        out["name"] = std::string(PASTED_NAME);
        out["text"] = text;
        return out;
    }
    // Past what any file may be it is refused as it stands.
    if (text.size() > attachments::IMAGE_LIMIT)
        return refused_chip(std::string(PASTED_NAME), "The file is larger than the 10 MiB any attachment may be");
    auto read = attachments::read_attachment_bytes(PASTED_NAME, text, control);
    if (!read) return refused_chip(std::string(PASTED_NAME), read.error());
    const std::string key = attachments::bytes_read_key(PASTED_NAME, text);
    attachments::ChipReads::shared().keep(key, *read);
    json::Ordered out = TRY(chip_of(state, input, *read));
    out["pasted"] = key;
    return out;
}

}  // namespace

Result<json::Ordered> inspect_ruvek_attachment(RuvekCommandState& state, types::RuvekAttachmentSource input) {
    const std::string read_id(unicode::trim_whitespace(input.read_id.value_or("")));
    attachments::ChipReads& reads = attachments::ChipReads::shared();
    const auto stop = reads.begin(read_id);
    const attachments::ReadControl control{.cancel = stop.get()};
    if (input.clipboard.value_or(false)) {
        auto pasted = inspect_clipboard_paste(state, input, control);
        reads.end(read_id, stop);
        return pasted;
    }
    auto read = read_for_chip(input, control);
    reads.end(read_id, stop);
    if (!read) return refused_chip(source_label(input), read.error());
    return chip_of(state, input, *read);
}

Result<json::Ordered> read_ruvek_attachment(RuvekCommandState& state, std::string attachment_id,
                                            std::optional<std::int64_t> max_side) {
    const std::string id(unicode::trim_whitespace(attachment_id));
    const attachments::ReadAttachment read = TRY(state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority&) { return store.attachment(id); }));
    json::Ordered out(attachments::attachment_summary(id, read));
    if (read.kind != attachments::KIND_IMAGE) {
        out["text"] = read.text;
        return out;
    }
    const std::uint32_t side = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        max_side.value_or(0), attachments::PREVIEW_SIDE_MIN, attachments::PREVIEW_SIDE_MAX));
    // The window is handed no more pixels than it asked to draw.
    if (max_side && (read.width > side || read.height > side)) {
        const attachments::ImagePreview preview = TRY(attachments::image_preview_in_child(read.image, side));
        out["data"] = crypto::base64_encode(std::string_view(preview.png));
        out["dataMediaType"] = "image/png";
        out["dataWidth"] = preview.width;
        out["dataHeight"] = preview.height;
        return out;
    }
    out["data"] = crypto::base64_encode(std::string_view(read.image));
    return out;
}

}  // namespace talix::ruvek::commands
