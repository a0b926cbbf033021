/*
 * Carries a portal request from call to answer and keeps the bus connection it can go over. The
 * method call returns only a handle; the result follows as a Response signal on that object.
 * call_and_wait therefore subscribes on the predicted path, makes the call, then runs a private
 * main context until on_response or on_timeout marks the shared Waiting. The calling thread is
 * blocked meanwhile, and sources in its usual context are not run by this loop.
 */
#include "platform/linux/portal/portal_request.hpp"

#include <optional>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/glib/main_context.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* request_prefix = "/org/freedesktop/portal/desktop/request/";

// The callbacks write this on the thread that runs the loop, so it needs no lock. results holds a
// reference until call_and_wait hands it over.
struct Waiting {
    bool arrived = false;
    bool timed_out = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // Two subscriptions may share one Waiting; taking a second answer would overwrite results and
    // lose its reference.
    if (waiting->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(parameters, "(u@a{sv})", &waiting->code, &waiting->results);
    waiting->arrived = true;
}

gboolean on_timeout(gpointer data) {
    static_cast<Waiting*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Makes the context the thread's default for as long as it lives, so that
// the signal subscriptions made meanwhile deliver into it and nowhere else.
class Subscription {
public:
    // Signals go to the context that is the thread's default at this moment, so the private
    // context must already be in place. bus and waiting are borrowed and must outlive the
    // subscription.
    Subscription(GDBusConnection* bus, const std::string& path, Waiting* waiting)
        : m_bus(bus),
          m_id(g_dbus_connection_signal_subscribe(bus, portal_bus_name, "org.freedesktop.portal.Request",
                                                  "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_response, waiting, nullptr)) {}
    ~Subscription() {
        if (m_id != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_id);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    GDBusConnection* m_bus;
    guint m_id;
};

}  // namespace

PortalBus::PortalBus(std::string address) : m_address(std::move(address)) {}

PortalBus::~PortalBus() {
    if (m_bus != nullptr) g_object_unref(m_bus);
}

// Connects on first use and again once the connection has closed. The pointer stays owned by this
// object, so callers must not unref it. Null means that connecting failed; the next call tries
// again.
GDBusConnection* PortalBus::get() {
    if (m_bus != nullptr && !g_dbus_connection_is_closed(m_bus)) return m_bus;
    if (m_bus != nullptr) g_object_unref(m_bus);
    m_bus = nullptr;
    GError* raw = nullptr;
    if (m_address.empty()) {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    } else {
        // The message-bus flag makes GDBus say Hello to the bus, which assigns the unique name
        // that request paths are built from.
        m_bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
    }
    GErrorPtr error(raw);
    return m_bus;
}

// Gives the sender's form in request paths: ":1.42" becomes "1_42". A null name, or one without
// the leading colon, gives an empty string.
std::string sender_part(const char* unique_name) {
    std::string out = unique_name != nullptr && unique_name[0] == ':' ? unique_name + 1 : "";
    for (char& c : out) {
        if (c == '.') c = '_';
    }
    return out;
}

PortalResponse call_and_wait(GDBusConnection* bus, const PortalRequest& request,
                             std::chrono::milliseconds timeout) {
    // The request's object path is known before the call, so the answer cannot
    // come before we listen for it.
    const std::string expected =
        request_prefix + sender_part(g_dbus_connection_get_unique_name(bus)) + "/" + request.token;

    // The order matters: the context comes before the subscription that binds to it, and
    // destruction in reverse ends the subscription before waiting and the context go.
    PrivateMainContext context;
    Waiting waiting;
    Subscription listening(bus, expected, &waiting);

    const auto timeout_ms = static_cast<gint>(timeout.count());
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, portal_bus_name, portal_object_path, request.interface,
                                                  request.method, request.parameters, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw);
    GErrorPtr error(raw);
    PortalResponse response;
    if (reply == nullptr) {
        // Other errors leave the outcome at its default.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            response.outcome = PortalResponse::Outcome::TimedOut;
        }
        return response;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Copied because handle points into reply, which is released next.
    const std::string path = handle != nullptr ? handle : expected;
    g_variant_unref(reply);
    // Portals older than the request-token convention pick their own path.
    std::optional<Subscription> also;
    if (path != expected) also.emplace(bus, path, &waiting);

    // The limit starts afresh here: with 30 seconds, a slow call and a slow answer may together
    // take nearly 60.
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(timer, on_timeout, &waiting, nullptr);
    g_source_attach(timer, context.get());
    while (!waiting.arrived && !waiting.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    if (!waiting.arrived) {
        // Tell the portal we gave up, so that no dialog is left waiting for us.
        g_dbus_connection_call(bus, portal_bus_name, path.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                               nullptr);
        response.outcome = PortalResponse::Outcome::TimedOut;
        return response;
    }
    response.outcome = PortalResponse::Outcome::Answered;
    response.code = waiting.code;
    // Passes on the reference taken in on_response, so it is not released here.
    response.results.reset(waiting.results);
    return response;
}

}  // namespace vorel::linux_backend
