#include "ruvek/attachments/clipboard_text.h"

#include <mutex>

#include "ruvek/attachments/attachment.h"

namespace talix::ruvek::attachments {

namespace {

std::mutex& reader_mutex() {
    static std::mutex mutex;  // leaf
    return mutex;
}
ClipboardTextReader& registered_reader() {
    static ClipboardTextReader reader;
    return reader;
}

}  // namespace

void set_clipboard_text_reader(ClipboardTextReader reader) {
    std::lock_guard lock(reader_mutex());
    registered_reader() = std::move(reader);
}

Result<std::optional<std::string>> read_clipboard_text() {
    ClipboardTextReader reader;
    {
        std::lock_guard lock(reader_mutex());
        reader = registered_reader();
    }
    if (!reader) return fail("This window cannot read the clipboard; paste the text again");
    return reader(TEXT_LIMIT);
}

}  // namespace talix::ruvek::attachments
