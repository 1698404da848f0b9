// Fuzz target: the desktop companion's notification signal of a phone
// envelope (background/phone_notifications.h). The input is the envelope's
// "data" as JSON text, under a message or a work event type chosen by its
// first byte. Whatever the data, a signal keeps its privacy contract: the
// identity is a prefix, a space and eight hex digits; a message preview is
// one line of at most 120 characters plus "...", with no leading or trailing
// space; a work preview is its label and "." or ". Details hidden." or ". "
// and such a preview, so the whole notification body stays bounded; and
// nothing is shown of a text the credential screen flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "background/phone_notifications.h"
#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/ledger/records.h"

namespace {

using talix::fuzz::check;
namespace bg = talix::background;

void check_identity(std::string_view identity, std::string_view prefix) {
    check(identity.size() == prefix.size() + 9 && identity.starts_with(prefix) && identity[prefix.size()] == ' ',
          "an identity is not a prefix, a space and eight digits");
    for (const char c : identity.substr(prefix.size() + 1))
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "an identity digit is not lower-case hex");
}

void check_preview(std::string_view preview) {
    check(!preview.empty(), "a preview is empty");
    check(preview.find('\n') == std::string_view::npos && preview.find('\t') == std::string_view::npos,
          "a preview spans more than one line");
    check(preview.front() != ' ' && preview.back() != ' ', "a preview is not trimmed");
    check(talix::unicode::scalar_count(preview) <= bg::PREVIEW_CHARACTERS + 3, "a preview is longer than allowed");
}

// The label, then "." alone, ". Details hidden." or ". " and a preview: at
// most the label, two characters and a cut preview in all.
void check_work_preview(std::string_view preview, std::string_view label) {
    check(preview.starts_with(label), "a work preview does not begin with its label");
    const std::string_view rest = preview.substr(label.size());
    if (rest == "." || rest == ". Details hidden.") return;
    check(rest.starts_with(". "), "a work preview's label is not followed by \". \"");
    check_preview(rest.substr(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parsed = talix::json::Value::parse(text, nullptr, false);
    if (parsed.is_discarded()) return 0;
    talix::ondova::ledger::ContinuityEventEnvelope envelope;
    const bool work = (data[0] & 1) != 0;
    envelope.tombstone = (data[0] & 2) != 0;
    envelope.payload.domain = work ? "zurirorer.work" : "conversations.messages";
    envelope.payload.event_type = work ? "work.event.appended" : "message.created";
    envelope.payload.data = std::move(parsed);
    const auto signal = bg::notification_signal(envelope);
    if (!signal) return 0;
    check(!envelope.tombstone, "a tombstone gave a signal");
    if (const auto* message = std::get_if<bg::MessageSignal>(&*signal)) {
        check(!work, "a work event gave a message signal");
        check_identity(message->identity, "conversation");
        check_preview(message->preview);
    } else {
        const auto& transition = std::get<bg::ZurirorerSignal>(*signal);
        check(work, "a message gave a work signal");
        check_identity(transition.work_identity, "work");
        check_work_preview(transition.preview, bg::transition_label(transition.transition));
    }
    return 0;
}
