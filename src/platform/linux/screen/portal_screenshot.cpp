/*
 * Gets one picture of the desktop by a D-Bus call and hands it back decoded in memory. A take
 * first settles whether a permission question must be put to the user, then sends the request and
 * waits for its response, and last turns the returned uri into pixels while removing the file
 * behind it. The bus connection, the remembered permission and the request counter live in the
 * object between takes. A failure comes back as one of the messages below, chosen by the stage
 * that failed and by the response code.
 */
#include "platform/linux/screen/portal_screenshot.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/imaging/pixbuf_decoder.hpp"
#include "platform/linux/portal/portal_access.hpp"
#include "platform/linux/portal/portal_request.hpp"
#include "support/png_read.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* no_portal_message = "The desktop offers no screenshot portal (xdg-desktop-portal).";
constexpr const char* refused_message = "The desktop refused the screenshot.";
constexpr const char* failed_message = "The desktop's screenshot portal failed.";
constexpr const char* unreadable_message = "Unable to read the screenshot the desktop's portal made.";
constexpr const char* denied_message =
    "The desktop refused the screenshot: its permission store says no to screenshots by programs outside a "
    "sandbox. Remove that answer (table screenshot, entry screenshot, e.g. with flatpak permission-remove "
    "screenshot screenshot) to be asked again.";
constexpr const char* still_asking_message =
    "The desktop is still asking whether programs may take screenshots: answer its question first.";

// Whole seconds, rounded up and at least one, so that a short limit never reads as zero: 1500 ms
// gives (1500 + 999) / 1000 = 2, and 0 ms gives 1.
std::string no_answer_message(std::chrono::milliseconds timeout) {
    const auto seconds = std::max<long long>(1, (timeout.count() + 999) / 1000);
    return "The desktop's screenshot portal did not answer within " + std::to_string(seconds) +
           (seconds == 1 ? " second." : " seconds.");
}

// Reads the portal's file into memory and deletes it, read or not: the picture
// must not stay behind on disk, wherever the portal put it.
Result<platform::DecodedImage> read_and_delete(const std::string& uri) {
    GErrorPtr error;
    GError* raw = nullptr;
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, &raw));
    error.reset(raw);
    if (!path) return fail(unreadable_message);
    gchar* contents = nullptr;
    gsize length = 0;
    // GLib wants the error slot to be null before a call that may fill it.
    raw = nullptr;
    const bool read = g_file_get_contents(path.get(), &contents, &length, &raw) != FALSE;
    error.reset(raw);
    // Takes the buffer before any return can leak it; a failed read leaves it null. The spans
    // below only look into it, so it must outlive both decoders.
    GCharPtr owned(contents);
    g_unlink(path.get());
    if (!read) return fail(unreadable_message);
    // The screenshot tools behind the portals write plain 8-bit PNGs; those are
    // read several times faster than through the general decoder (about 70 ms
    // of every Wayland grab at 1920x1080 went there).
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(owned.get()), length);
    if (auto simple = read_simple_png(file)) {
        return platform::DecodedImage{simple->width, simple->height, std::move(simple->rgba)};
    }
    // Whatever the quick reader turns down gets a second chance here, so only a failure of both is
    // reported.
    PixbufDecoder decoder;
    auto image = decoder.decode(std::span(reinterpret_cast<const std::uint8_t*>(owned.get()), length));
    if (!image) return fail(unreadable_message);
    return image;
}

// xdg-desktop-portal asks once whether a program outside a sandbox (its
// application id is empty) may take screenshots without a dialog, keeps the
// answer, and from then on fails every such request with a bare code 2, the
// same as for a broken portal. Whether that answer stands is read back here.
bool denied_in_permission_store(GDBusConnection* bus) {
    // No error is collected: a missing store, a call past 2 seconds or a reply of another type all
    // give a null reply, which counts as not denied and leads to the general failure message.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
    if (!reply) return false;
    VariantPtr apps(g_variant_get_child_value(reply.get(), 0));
    VariantPtr answer(g_variant_lookup_value(apps.get(), "", G_VARIANT_TYPE("as")));
    if (!answer || g_variant_n_children(answer.get()) == 0) return false;
    const gchar* first = nullptr;
    // The string is borrowed from the answer, so it must be compared before that is released.
    g_variant_get_child(answer.get(), 0, "&s", &first);
    return first != nullptr && std::string_view(first) == "no";
}

}  // namespace

PortalScreenshot::PortalScreenshot(std::chrono::milliseconds timeout, std::string bus_address)
    : m_timeout(timeout), m_bus(std::move(bus_address)) {}

PortalScreenshot::~PortalScreenshot() = default;

// True means the screenshot may be requested, not that permission is known: it is also returned
// when there is nothing to ask or nobody to ask through. Only a failed question or a refusal stops
// the take.
Result<bool> PortalScreenshot::ask_first_if_needed(GDBusConnection* bus) {
    if (m_allowed) return true;
    // The main loop runs on while the question stands, so a second take can arrive here before the
    // first has returned; it fails at once instead of asking twice.
    if (m_asking) return fail(still_asking_message);
    if (!portal_will_ask_for_screenshots(bus)) {
        // Anything but a stored yes leaves the flag unset, and the next take looks again.
        m_allowed = stored_screenshot_permission(bus) == ScreenshotPermission::Yes;
        return true;
    }
    // Without a backend to ask through, the portal asks, as best it can.
    const auto backend = portal_backend_for("org.freedesktop.impl.portal.Access");
    if (!backend) return true;
    auto tell = [this](std::string summary, std::string body, Tidings kind = Tidings::Progress) {
        if (m_tell) m_tell(platform::Notification{std::move(summary), std::move(body)}, kind);
    };
    tell("Waiting for your answer",
         "The desktop asks whether programs may take screenshots (\"Allow Applications to Take "
         "Screenshots?\"). "
         "The capture opens once you allow it.");
    m_asking = true;
    // The counter is shared with the screenshot requests, so no two tokens from this object
    // repeat: the question may be vorelask1 and the picture after it vorel2.
    auto answer =
        ask_and_keep_screenshot_permission(bus, *backend, "vorelask" + std::to_string(++m_requests));
    m_asking = false;
    // An error means the question itself failed; a false value below means it was answered with
    // no. Neither is remembered here, so a later take starts over.
    if (!answer) {
        tell("No screenshot", answer.error(), Tidings::Failure);
        return std::move(answer).take_error();
    }
    if (!answer.value()) {
        tell("Screenshots refused", denied_message, Tidings::Failure);
        return fail(denied_message);
    }
    m_allowed = true;
    tell("Screenshots allowed", "The desktop keeps your answer: the next captures do not ask again.");
    return true;
}

Result<platform::DecodedImage> PortalScreenshot::take() {
    GDBusConnection* bus = m_bus.get();
    if (bus == nullptr) return fail(no_portal_message);
    if (auto asked = ask_first_if_needed(bus); !asked) return std::move(asked).take_error();

    const std::string token = "vorel" + std::to_string(++m_requests);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    const auto response = call_and_wait(
        bus,
        {"org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &options), token},
        m_timeout);
    switch (response.outcome) {
        case PortalResponse::Outcome::Unreachable:
            return fail(no_portal_message);
        case PortalResponse::Outcome::TimedOut:
            return fail(no_answer_message(m_timeout));
        case PortalResponse::Outcome::Answered:
            break;
    }
    std::string uri;
    const gchar* found = nullptr;
    // The results own this string; the copy makes it independent of them.
    if (g_variant_lookup(response.results.get(), "uri", "&s", &found) && found != nullptr) uri = found;
    // A file written despite a refusal is still ours to remove.
    if (response.code != 0) {
        // Without a usable uri there is no path and nothing is deleted.
        if (GCharPtr path{g_filename_from_uri(uri.c_str(), nullptr, nullptr)}) g_unlink(path.get());
        // Code 1 is the user's own cancellation. Other codes do not tell a stored no from a broken
        // portal, so the store is consulted for those.
        if (response.code == 1) return fail(refused_message);
        return fail(denied_in_permission_store(bus) ? denied_message : failed_message);
    }
    if (uri.empty()) return fail(unreadable_message);
    return read_and_delete(uri);
}

}  // namespace vorel::linux_backend
