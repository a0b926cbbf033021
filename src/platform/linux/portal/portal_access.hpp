#pragma once

#include <optional>
#include <string>

#include <gio/gio.h>

#include "support/result.hpp"

namespace vorel::linux_backend {

// What the permission store keeps for screenshots by programs outside a
// sandbox (whose application id is empty).
enum class ScreenshotPermission { Yes, No, Unset };

ScreenshotPermission stored_screenshot_permission(GDBusConnection* bus);

// The desktop's own backend (its D-Bus name) for an interface of the portal's
// backends, chosen as xdg-desktop-portal chooses it: a backend meant for the
// current desktop first, else any that has the interface.
std::optional<std::string> portal_backend_for(const std::string& impl_interface);

// Whether xdg-desktop-portal asks the user before the first screenshot of a
// program outside a sandbox: it does when the desktop's screenshot backend is
// of version 2 or later and no answer is stored yet.
bool portal_will_ask_for_screenshots(GDBusConnection* bus);

// The first-use question ("Allow Applications to Take Screenshots?") asked
// through the desktop's own access dialog, and its answer kept in the
// permission store as xdg-desktop-portal keeps it.
//
// xdg-desktop-portal asks the same question itself, but gives up on it after
// D-Bus's default 25 seconds: the dialog stays up, the request fails, and an
// Allow clicked after that is stored nowhere. Asked here, the dialog is
// waited for as long as it is up, while the calling thread's main loop runs on
// (the program stays responsive). A backend that is gone, or that cannot show
// the dialog, answers at once with an error; so does one that ends meanwhile.
// The value is whether the user allowed it.
Result<bool> ask_and_keep_screenshot_permission(GDBusConnection* bus, const std::string& backend,
                                                const std::string& token);

}  // namespace vorel::linux_backend
