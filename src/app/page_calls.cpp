#include "app/page_calls.hpp"

#include "capture/overlay.hpp"
#include "app/acl.hpp"
#include "core/commands.hpp"
#include "core/main_window.hpp"

namespace vorel {

void handle_page_call(App& app, platform::PageShell& shell, const platform::PageCaller& caller,
                      std::string_view name, const nlohmann::json& args, const platform::ReplyFn& reply) {
    const std::string_view window_label = caller.window_label;
    if (name == "open_capture_overlay" && window_label == main_label) {
        // The settings window must not end up in the picture it starts.
        open_capture_overlay_when_settled(app, CaptureTrigger::MainWindow, [reply](Status opened) {
            if (opened) {
                reply(true, "null");
            } else {
                reply(false, nlohmann::json(opened.error()).dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace));
            }
        });
        return;
    }
    if (name.find('|') == std::string_view::npos) {
        dispatch(app, name, args, reply);
        return;
    }
    if (!shell_operation_allowed(window_label, name, shell)) {
        reply(false, nlohmann::json("Command " + std::string(name) + " not allowed by ACL")
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    shell.run_operation(caller, name, args, reply);
}

}  // namespace vorel
