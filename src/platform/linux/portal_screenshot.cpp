/*
 * Gets a screenshot from the desktop portal over D-Bus and turns the file it names into a decoded
 * image in memory. take() fetches a connection from bus(), works out the request's object path and
 * subscribes to it before making the call, then runs a private main context until on_response or
 * on_timeout has marked the shared Answer. Both callbacks write through a plain pointer to that
 * Answer, so the subscriptions and the timer must be gone before it is.
 */
#include "platform/linux/portal_screenshot.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <optional>
#include <span>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/pixbuf_decoder.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* request_prefix = "/org/freedesktop/portal/desktop/request/";

constexpr const char* no_portal_message = "The desktop offers no screenshot portal (xdg-desktop-portal).";
constexpr const char* refused_message = "The desktop refused the screenshot.";
constexpr const char* failed_message = "The desktop's screenshot portal failed.";
constexpr const char* unreadable_message = "Unable to read the screenshot the desktop's portal made.";

std::string no_answer_message(std::chrono::milliseconds timeout) {
    // Rounds up to whole seconds and names at least one: 2500 ms gives (2500 + 999) / 1000 = 3,
    // while 0 ms gives 0 and is lifted to 1.
    const auto seconds = std::max<long long>(1, (timeout.count() + 999) / 1000);
    return "The desktop's screenshot portal did not answer within " + std::to_string(seconds) +
           (seconds == 1 ? " second." : " seconds.");
}

// The portal's answer to one request.
struct Answer {
    bool arrived = false;
    bool timed_out = false;
    guint32 code = 2;
    std::string uri;
};

void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // The first answer stands, as two subscriptions may share this Answer. A body of another shape
    // is ignored, since g_variant_get needs the type to match its format string.
    if (answer->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
    const gchar* uri = nullptr;
    // The &s string points into results, so it is copied before the unref below. Without a uri the
    // field stays empty, which take() checks for.
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) answer->uri = uri;
    g_variant_unref(results);
    answer->arrived = true;
}

// ":1.42" becomes "1_42", as the portal names its request objects.
std::string sender_part(const char* unique_name) {
    // A null name, or one without the leading colon, gives an empty string.
    std::string out = unique_name != nullptr && unique_name[0] == ':' ? unique_name + 1 : "";
    for (char& c : out) {
        if (c == '.') c = '_';
    }
    return out;
}

// Makes the context the thread's default for as long as it lives, so that
// the signal subscriptions made meanwhile deliver into it and nowhere else.
class PrivateContext {
public:
    PrivateContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~PrivateContext() {
        // Whatever is still queued for the subscriptions is dropped with the context.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;
    GMainContext* get() const { return m_context; }

private:
    GMainContext* m_context;
};

// Listens for Response on one object path for as long as it lives. GDBus delivers to the context
// that is the thread's default at the moment of subscribing, so a PrivateContext must already
// exist.
class Subscription {
public:
    Subscription(GDBusConnection* bus, const std::string& path, Answer* answer)
        : m_bus(bus),
          m_id(g_dbus_connection_signal_subscribe(bus, portal_name, "org.freedesktop.portal.Request",
                                                  "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_response, answer, nullptr)) {}
    ~Subscription() {
        if (m_id != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_id);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    // Borrowed: no reference is taken, so the connection must outlive the subscription.
    GDBusConnection* m_bus;
    guint m_id;
};

gboolean on_timeout(gpointer data) {
    static_cast<Answer*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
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
    raw = nullptr;
    const bool read = g_file_get_contents(path.get(), &contents, &length, &raw) != FALSE;
    error.reset(raw);
    GCharPtr owned(contents);
    // Deleted before the result of the read is looked at, so that a failed read or decode leaves
    // no file either.
    g_unlink(path.get());
    if (!read) return fail(unreadable_message);
    PixbufDecoder decoder;
    auto image = decoder.decode(std::span(reinterpret_cast<const std::uint8_t*>(owned.get()), length));
    if (!image) return fail(unreadable_message);
    return image;
}

}  // namespace

PortalScreenshot::PortalScreenshot(std::chrono::milliseconds timeout, std::string bus_address)
    : m_timeout(timeout), m_bus_address(std::move(bus_address)) {}

PortalScreenshot::~PortalScreenshot() {
    if (m_bus != nullptr) g_object_unref(m_bus);
}

// Hands out the cached connection while it is open, and otherwise drops it and connects again. The
// pointer stays owned by this object; callers must not unref it.
Result<GDBusConnection*> PortalScreenshot::bus() {
    if (m_bus != nullptr && !g_dbus_connection_is_closed(m_bus)) return m_bus;
    if (m_bus != nullptr) g_object_unref(m_bus);
    m_bus = nullptr;
    GError* raw = nullptr;
    if (m_bus_address.empty()) {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    } else {
        // The message-bus flag makes GDBus register with the bus, which gives the connection the
        // unique name take() builds the request path from.
        m_bus = g_dbus_connection_new_for_address_sync(
            m_bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
    }
    GErrorPtr error(raw);
    if (m_bus == nullptr) return fail(no_portal_message);
    return m_bus;
}

Result<platform::DecodedImage> PortalScreenshot::take() {
    auto connected = bus();
    if (!connected) return std::move(connected).take_error();
    GDBusConnection* bus = connected.value();

    // The request's object path is known before the call, so the answer cannot
    // come before we listen for it.
    const std::string token = "vorel" + std::to_string(++m_requests);
    // For the unique name ":1.42" and the first request this is
    // /org/freedesktop/portal/desktop/request/1_42/vorel1. The counter moves on with each request,
    // so a late answer to the previous one does not match.
    const std::string expected =
        request_prefix + sender_part(g_dbus_connection_get_unique_name(bus)) + "/" + token;

    // The order matters: the subscription needs the context in place and the address of answer,
    // and being destroyed in reverse it is gone before either of them.
    PrivateContext context;
    Answer answer;
    Subscription listening(bus, expected, &answer);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    const auto timeout_ms = static_cast<gint>(m_timeout.count());
    GError* raw = nullptr;
    // A Response that arrives while this call blocks waits in the private context until the loop
    // below runs it. g_variant_new uses up the builder, and the call takes the floating
    // parameters, so neither is freed here.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, portal_name, portal_path, "org.freedesktop.portal.Screenshot",
                                    "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw);
    GErrorPtr error(raw);
    // Only a timeout is told apart; an absent service, an unknown interface or a reply of the
    // wrong type all count as no portal.
    if (reply == nullptr) {
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            return fail(no_answer_message(m_timeout));
        }
        return fail(no_portal_message);
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Copied because handle points into reply, which is released next.
    const std::string request = handle != nullptr ? handle : expected;
    g_variant_unref(reply);
    // Portals older than the request-token convention pick their own path.
    std::optional<Subscription> also;
    if (request != expected) also.emplace(bus, request, &answer);

    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(timer, on_timeout, &answer, nullptr);
    // Attached to the private context because that is the one iterated here. The timer starts
    // after the call has returned, so the answer has the full timeout to itself.
    g_source_attach(timer, context.get());
    while (!answer.arrived && !answer.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    // Tests arrived rather than timed_out, so an answer that came in the same round as the timeout
    // still counts.
    if (!answer.arrived) {
        // Tell the portal we gave up, so that no dialog or file is left waiting for us.
        g_dbus_connection_call(bus, portal_name, request.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                               nullptr);
        return fail(no_answer_message(m_timeout));
    }
    // A file written despite a refusal is still ours to remove.
    if (answer.code != 0) {
        if (GCharPtr path{g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr)}) g_unlink(path.get());
        return fail(answer.code == 1 ? refused_message : failed_message);
    }
    if (answer.uri.empty()) return fail(unreadable_message);
    return read_and_delete(answer.uri);
}

}  // namespace vorel::linux_backend
