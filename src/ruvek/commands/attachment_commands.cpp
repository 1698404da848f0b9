// The attachment commands: a chosen, dropped or pasted file read for its
// chip (its kind, size and any refusal), and an attachment that was sent
// opened again. Reading a file, and a PDF's text, can take a while, so both
// run on the blocking pool; neither writes.
#include "base/unicode.h"
#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/commands/commands.h"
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

Result<attachments::ReadAttachment> read_attachment_source(const types::RuvekAttachmentSource& source) {
    if (source.path) {
        if (source.data) return fail("An attachment is either a chosen file or dropped bytes, not both");
        return attachments::read_attachment_file(*source.path);
    }
    if (!source.data || !source.name) return fail("An attachment needs a chosen file, or a name and its bytes");
    if (source.data->size() > DATA_TEXT_LIMIT)
        return fail("The file is larger than the 10 MiB any attachment may be");
    auto bytes = crypto::base64_decode(*source.data);
    if (!bytes) return fail("The dropped file's bytes did not arrive whole; drop it again");
    return attachments::read_attachment_bytes(*source.name,
                                              std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                               bytes->size()));
}

Result<std::vector<attachments::ReadAttachment>> read_turn_attachments(
    const std::vector<types::RuvekAttachmentSource>& sources) {
    if (sources.size() > attachments::MESSAGE_ATTACHMENT_LIMIT)
        return fail("A message may carry at most " + std::to_string(attachments::MESSAGE_ATTACHMENT_LIMIT) +
                    " attachments");
    std::vector<attachments::ReadAttachment> out;
    out.reserve(sources.size());
    for (const types::RuvekAttachmentSource& source : sources) {
        auto read = read_attachment_source(source);
        // One refused file refuses the turn: nothing is sent half.
        if (!read) return fail(source_label(source) + ": " + read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

Result<json::Ordered> inspect_ruvek_attachment(RuvekCommandState& state, types::RuvekAttachmentSource input) {
    json::Ordered out = json::Ordered::object();
    auto read = read_attachment_source(input);
    if (!read) {
        out["name"] = source_label(input);
        out["error"] = read.error();
        return out;
    }
    const types::RuvekProviderState provider = TRY(state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority&) { return store.provider_state(); }));
    // Not sent yet, so no id.
    out = json::Ordered(attachments::attachment_summary("", *read));
    out.erase("attachmentId");
    if (read->kind == attachments::KIND_IMAGE &&
        !provider::model_reads_images(provider.provider, provider.method, provider.model, provider.credential_ref))
        out["error"] = std::string(attachments::NO_IMAGES);
    else
        out["error"] = nullptr;
    return out;
}

Result<json::Ordered> read_ruvek_attachment(RuvekCommandState& state, std::string attachment_id) {
    const std::string id(unicode::trim_whitespace(attachment_id));
    const attachments::ReadAttachment read = TRY(state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority&) { return store.attachment(id); }));
    json::Ordered out(attachments::attachment_summary(id, read));
    if (read.kind == attachments::KIND_IMAGE)
        out["data"] = crypto::base64_encode(std::string_view(read.image));
    else
        out["text"] = read.text;
    return out;
}

}  // namespace talix::ruvek::commands
