// talix-image-preview: reads one picture on standard input and writes its
// preview, scaled (in proportion) so neither side passes its argument, as a
// PNG, for image_preview.h. gdk-pixbuf decodes it; a JPEG is decoded at the
// reduced size itself. It ends with its parent, and its address space is
// bounded, so a picture that makes the decoder allocate without end ends
// this process, not the program.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/image_preview.h"
#include "ruvek/attachments/reader_child_main.h"
#include "ruvek/attachments/sniff.h"

namespace {

using talix::ruvek::attachments::ImagePreview;

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

// Asks the loader for the picture's size scaled to fit `side`, before it
// decodes it.
void fit_side(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    const int side = *static_cast<const int*>(data);
    if (width <= side && height <= side) return;
    const double scale = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                               std::max(1, static_cast<int>(height * scale)));
}

talix::Result<ImagePreview> preview_of(const std::string& bytes, int side) {
    constexpr std::string_view UNREADABLE = "The picture cannot be shown";
    std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(gdk_pixbuf_loader_new());
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(fit_side), &side);
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), &error) != FALSE;
    g_clear_error(&error);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
    g_clear_error(&error);
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!written || !closed || decoded == nullptr) return talix::fail(std::string(UNREADABLE));
    std::unique_ptr<GdkPixbuf, ObjectUnref> scaled(GDK_PIXBUF(g_object_ref(decoded)));
    const int width = gdk_pixbuf_get_width(scaled.get());
    const int height = gdk_pixbuf_get_height(scaled.get());
    // A loader that ignored the size asked for is scaled here.
    if (width > side || height > side) {
        const double scale = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
        scaled.reset(gdk_pixbuf_scale_simple(scaled.get(), std::max(1, static_cast<int>(width * scale)),
                                             std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR));
        if (!scaled) return talix::fail(std::string(UNREADABLE));
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &size, "png", &error, nullptr)) {
        g_clear_error(&error);
        return talix::fail(std::string(UNREADABLE));
    }
    ImagePreview out{std::string(buffer, size), static_cast<std::uint32_t>(gdk_pixbuf_get_width(scaled.get())),
                     static_cast<std::uint32_t>(gdk_pixbuf_get_height(scaled.get()))};
    g_free(buffer);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix::ruvek::attachments;
    child::bound_this_process();
    long side = argc > 1 ? std::strtol(argv[1], nullptr, 10) : PREVIEW_SIDE_MAX;
    side = std::clamp<long>(side, PREVIEW_SIDE_MIN, PREVIEW_SIDE_MAX);
    const child::Input in = child::read_input(IMAGE_LIMIT);
    if (in.failed) return 1;
    if (in.too_large) return child::write_answer("error\nThe file is larger than the 10 MiB an image may be") ? 0 : 1;
    // Only the kinds an attachment can be reach the decoder.
    if (!read_image_header(in.bytes)) return child::write_answer("error\nThe picture cannot be shown") ? 0 : 1;
    return child::write_answer(preview_answer(preview_of(in.bytes, static_cast<int>(side)))) ? 0 : 1;
}
