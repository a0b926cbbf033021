#include "platform/linux/clipboard/gtk_clipboard.hpp"

#include <climits>
#include <string>

#include <gtk/gtk.h>

namespace vorel::linux_backend {
namespace {

void serve_text(GtkClipboard* /*clipboard*/, GtkSelectionData* selection, guint /*info*/, gpointer data) {
    const auto* text = static_cast<const std::string*>(data);
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// The text the program serves as the clipboard, while it still does: GTK
// lets it go (another program took the clipboard, or we replaced it) through
// drop_text. UI thread only.
const std::string* served_text = nullptr;

void drop_text(GtkClipboard* /*clipboard*/, gpointer data) {
    auto* text = static_cast<std::string*>(data);
    if (served_text == text) served_text = nullptr;
    delete text;
}

struct TargetTable {
    TargetTable() {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        entries = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
    }
    ~TargetTable() { gtk_target_table_free(entries, count); }
    TargetTable(const TargetTable&) = delete;
    TargetTable& operator=(const TargetTable&) = delete;

    GtkTargetEntry* entries = nullptr;
    gint count = 0;
};

Status write_here(std::string_view text) {
    constexpr const char* failed = "Unable to write to clipboard.";
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail(failed);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return fail(failed);
    // gtk_clipboard_set_text would hide whether the selection was taken; this
    // is the same offer of all text targets with the outcome reported.
    TargetTable targets;
    auto* owned = new std::string(text);
    if (!gtk_clipboard_set_with_data(clipboard, targets.entries, static_cast<guint>(targets.count),
                                     serve_text, drop_text, owned)) {
        delete owned;
        return fail(failed);
    }
    served_text = owned;
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

using SharedPng = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bytes as the capture holds them: a receiver gets the very PNG that
// would have been uploaded, not a re-encoding of it.
void serve_png(GtkClipboard* /*clipboard*/, GtkSelectionData* selection, guint /*info*/, gpointer data) {
    const auto& png = *static_cast<const SharedPng*>(data);
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8, png->data(),
                           static_cast<gint>(png->size()));
}

// As served_text, for a picture.
const SharedPng* served_png = nullptr;

void drop_png(GtkClipboard* /*clipboard*/, gpointer data) {
    auto* png = static_cast<SharedPng*>(data);
    if (served_png == png) served_png = nullptr;
    delete png;
}

Status write_png_here(const SharedPng& png) {
    constexpr const char* failed = "Unable to write to clipboard.";
    if (!png || png->empty() || png->size() > static_cast<std::size_t>(INT_MAX)) return fail(failed);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return fail(failed);
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
    auto* owned = new SharedPng(png);
    if (!gtk_clipboard_set_with_data(clipboard, targets, 1, serve_png, drop_png, owned)) {
        delete owned;
        return fail(failed);
    }
    served_png = owned;
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

}  // namespace

Status GtkClipboardWriter::write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) {
    if (m_loop.on_ui_thread()) return write_png_here(png);
    Status outcome;
    m_loop.post_and_wait([&] { outcome = write_png_here(png); });
    return outcome;
}

Status GtkClipboardWriter::write_text(std::string_view text) {
    if (m_loop.on_ui_thread()) return write_here(text);
    Status outcome;
    m_loop.post_and_wait([&] { outcome = write_here(text); });
    return outcome;
}

std::optional<GtkClipboardWriter::Leftover> GtkClipboardWriter::store_on_exit() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && gdk_display_supports_clipboard_persistence(display)) {
        gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        return std::nullopt;
    }
    if (served_text != nullptr) return Leftover{false, *served_text};
    if (served_png != nullptr && *served_png) {
        const auto& png = **served_png;
        return Leftover{true, std::string(png.begin(), png.end())};
    }
    return std::nullopt;
}

}  // namespace vorel::linux_backend
