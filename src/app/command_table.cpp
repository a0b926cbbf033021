#include <array>

#include "capture/current_capture.hpp"
#include "capture/marks.hpp"
#include "capture/overlay.hpp"
#include "core/command_args.hpp"
#include "core/commands.hpp"
#include "hosting/recent.hpp"
#include "hosting/upload.hpp"
#include "settings/settings_store.hpp"
#include "settings/shortcut.hpp"
#include "settings/token_store.hpp"

namespace vorel {
namespace names {
// Argument keys and command names as the page spells them.
inline constexpr char settings[] = "settings";
inline constexpr char save_settings[] = "save_settings";
inline constexpr char token[] = "token";
inline constexpr char set_api_token[] = "set_api_token";
inline constexpr char copy_format[] = "copyFormat";
inline constexpr char upload_current_capture[] = "upload_current_capture";
inline constexpr char value[] = "value";
inline constexpr char copy_text[] = "copy_text";
inline constexpr char key[] = "key";
inline constexpr char delete_image[] = "delete_image";
inline constexpr char cursor[] = "cursor";
inline constexpr char list_more_images[] = "list_more_images";
inline constexpr char rect[] = "rect";
inline constexpr char complete_capture_selection[] = "complete_capture_selection";
inline constexpr char file_path[] = "filePath";
inline constexpr char save_current_capture[] = "save_current_capture";
inline constexpr char marks[] = "marks";
inline constexpr char apply_capture_marks[] = "apply_capture_marks";
}  // namespace names

namespace {

Result<DesktopSettings> run_get_settings(App& app) { return get_settings(app); }
Result<bool> run_has_api_token(App& app) { return has_api_token(app); }
Status run_set_api_token(App& app, const std::string& token) { return set_api_token(app, token); }

const std::array table{
    // settings
    CommandSpec{"get_settings", "", Runs::Sync, &invoke_without_arg<run_get_settings>},
    CommandSpec{"save_settings", names::settings, Runs::Sync,
                &invoke_with_arg<DesktopSettings, save_settings, names::save_settings, names::settings>},
    CommandSpec{"has_api_token", "", Runs::Sync, &invoke_without_arg<run_has_api_token>},
    CommandSpec{"set_api_token", names::token, Runs::Sync,
                &invoke_with_arg<std::string, run_set_api_token, names::set_api_token, names::token>},
    // capture
    CommandSpec{"open_capture_overlay", "", Runs::Sync, &invoke_without_arg<open_capture_overlay>},
    CommandSpec{"close_capture_overlay", "", Runs::Sync, &invoke_without_arg<close_capture_overlay>},
    CommandSpec{"complete_capture_selection", names::rect, Runs::Sync,
                &invoke_with_arg<SelectionRect, complete_capture_selection, names::complete_capture_selection,
                                 names::rect>},
    CommandSpec{"save_current_capture", names::file_path, Runs::Sync,
                &invoke_with_arg<std::string, save_current_capture, names::save_current_capture,
                                 names::file_path>},
    CommandSpec{"clear_current_capture", "", Runs::Sync, &invoke_without_arg<clear_current_capture>},
    // Marks are drawn over the grabbed pixels each time, so the page sends its whole list.
    CommandSpec{"apply_capture_marks", names::marks, Runs::Sync,
                &invoke_with_arg<CaptureMarks, apply_capture_marks, names::apply_capture_marks, names::marks>},
    CommandSpec{"copy_capture_image", "", Runs::Sync, &invoke_without_arg<copy_capture_image>},
    // hosting
    CommandSpec{"upload_current_capture", names::copy_format, Runs::Async,
                &invoke_with_arg<std::string, upload_current_capture, names::upload_current_capture,
                                 names::copy_format>,
                RequestKind::Upload},
    CommandSpec{"copy_text", names::value, Runs::Sync,
                &invoke_with_arg<std::string, copy_text, names::copy_text, names::value>},
    CommandSpec{"list_images", "", Runs::Async, &invoke_without_arg<list_images>},
    // The list goes on page by page with the cursor the host gave.
    CommandSpec{"list_more_images", names::cursor, Runs::Async,
                &invoke_with_arg<std::string, list_more_images, names::list_more_images, names::cursor>},
    CommandSpec{"delete_image", names::key, Runs::Async,
                &invoke_with_arg<std::string, delete_image, names::delete_image, names::key>},
    // Ends requests a page no longer waits for: an upload whose capture was
    // dismissed, or history calls the user gave up on.
    CommandSpec{"cancel_upload", "", Runs::Sync, &invoke_without_arg<cancel_upload>},
    CommandSpec{"cancel_image_requests", "", Runs::Sync, &invoke_without_arg<cancel_image_requests>},
    // Exact device pixels of the overlay's last drag, for scales where a CSS
    // pixel covers several.
    CommandSpec{"get_drag_points", "", Runs::Sync, &invoke_without_arg<get_drag_points>},
    // Why the saved shortcut does not work, for the main window's status line.
    CommandSpec{"get_shortcut_error", "", Runs::Sync, &invoke_without_arg<get_shortcut_error>},
    // Whether the main window offers the shortcut field or tells how to bind the command in the desktop.
    CommandSpec{"get_shortcut_binding", "", Runs::Sync, &invoke_without_arg<get_shortcut_binding>},
    // Why settings.json was refused at start-up, so the main window can say where it is broken.
    CommandSpec{"get_settings_problem", "", Runs::Sync, &invoke_without_arg<get_settings_problem>},
};

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

}  // namespace vorel
