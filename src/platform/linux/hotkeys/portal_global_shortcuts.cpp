/*
 * Registers global hotkeys through the desktop portal's GlobalShortcuts interface over the session
 * bus. Each combination gets a portal session of its own: register_combination opens it, binds the
 * shortcut if opening did not do so already, and stores the session path beside the handler in
 * m_bindings. Signals from the portal come in through on_portal_signal, which finds the binding by
 * that path and either runs its handler or marks the session as ended. Requests block the caller
 * until they are answered or m_timeout has passed.
 */
#include "platform/linux/hotkeys/portal_global_shortcuts.hpp"

#include <algorithm>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/hotkeys/wayland_hotkeys.hpp"

namespace vorel::linux_backend {
namespace {

using platform::KeyState;

constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
// Each session holds one shortcut, so one name serves them all.
constexpr const char* shortcut_id = "shortcut";

constexpr const char* unreachable_message = "The desktop's shortcut portal cannot be reached.";
constexpr const char* refused_message = "The desktop refused the shortcut.";
constexpr const char* failed_message = "The desktop's shortcut portal failed.";

std::string no_answer_message(std::chrono::milliseconds timeout) {
    // Rounds up to whole seconds, with at least one: 1500 ms gives (1500 + 999) / 1000 = 2, and 0
    // ms gives 1.
    const auto seconds = std::max<long long>(1, (timeout.count() + 999) / 1000);
    return "The desktop's shortcut portal did not answer within " + std::to_string(seconds) +
           (seconds == 1 ? " second." : " seconds.");
}

std::string not_bound_message(const std::string& trigger) {
    return "The desktop did not bind " + trigger + " to this program.";
}

// Turns a portal response into a status. The response code means something only when an answer
// came, so the outcome is checked first; callers read the results only after success here.
Status answered(const PortalResponse& response, std::chrono::milliseconds timeout) {
    switch (response.outcome) {
        case PortalResponse::Outcome::Unreachable:
            return fail(unreachable_message);
        case PortalResponse::Outcome::TimedOut:
            return fail(no_answer_message(timeout));
        case PortalResponse::Outcome::Answered:
            break;
    }
    if (response.code == 1) return fail(refused_message);
    if (response.code != 0) return fail(failed_message);
    return {};
}

// Session names are object path elements: letters, digits and '_'.
std::string session_token(const std::string& trigger) {
    std::string token = "vorel_";
    for (const char c : trigger) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Each other character becomes an underscore, so "CTRL+a" gives "vorel_CTRL_a".
        token += plain ? c : '_';
    }
    return token;
}

// a(sa{sv}): the one shortcut, as the portal takes it.
GVariant* shortcut_list(const std::string& description, const std::string& trigger) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    // The @ in the format inserts the finished dictionary as it is. The list returned below is a
    // floating value, which the container or call it is put into takes over.
    g_variant_builder_add(&list, "(s@a{sv})", shortcut_id, g_variant_builder_end(&properties));
    return g_variant_builder_end(&list);
}

// Whether the answer's shortcut list has ours with a key the desktop put on it.
bool lists_a_bound_shortcut(GVariant* results) {
    // The lookup checks the type too, so a missing list and one of another shape both end as not
    // bound. It returns a new reference, which VariantPtr releases.
    VariantPtr shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!shortcuts) return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts.get());
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    bool bound = false;
    // The id is borrowed from the list, but the properties come as a new reference on every turn.
    // The loop therefore runs to its end without an early exit and releases them each time.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        const gchar* trigger = nullptr;
        if (g_strcmp0(id, shortcut_id) == 0 &&
            g_variant_lookup(properties, "trigger_description", "&s", &trigger) && trigger != nullptr &&
            trigger[0] != '\0') {
            bound = true;
        }
        g_variant_unref(properties);
    }
    return bound;
}

// Asks for the interface's version property merely to see whether the call succeeds; the number
// itself is not used.
bool has_global_shortcuts(GDBusConnection* bus, std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal_bus_name, portal_object_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.count()), nullptr, &raw);
    GErrorPtr error(raw);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

// Returns null when there is no session bus or the portal does not offer the interface, so the
// caller has to check. On success the service takes over the bus reference and drops it in its
// destructor.
std::unique_ptr<PortalHotkeyService> PortalHotkeyService::create(std::string description,
                                                                 ShiftedDigitName shifted_digit,
                                                                 std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    GErrorPtr error(raw);
    if (bus == nullptr) return nullptr;
    if (!has_global_shortcuts(bus, timeout)) {
        g_object_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<PortalHotkeyService>(
        new PortalHotkeyService(bus, std::move(description), std::move(shifted_digit), timeout));
}

PortalHotkeyService::PortalHotkeyService(GDBusConnection* bus, std::string description,
                                         ShiftedDigitName shifted_digit, std::chrono::milliseconds timeout)
    : m_bus(bus),
      m_description(std::move(description)),
      m_shifted_digit(std::move(shifted_digit)),
      m_timeout(timeout) {
    // Subscribed from the UI thread's default context, so that the signals are handled there.
    m_shortcut_signals = g_dbus_connection_signal_subscribe(
        m_bus, portal_bus_name, shortcuts_interface, nullptr, portal_object_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_signal, this, nullptr);
    // No object path is given, as each session has its own; on_portal_signal compares the path
    // with the stored sessions instead.
    m_session_signals = g_dbus_connection_signal_subscribe(
        m_bus, portal_bus_name, session_interface, "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_portal_signal, this, nullptr);
}

// The subscriptions hold a bare pointer to this object, so they end before its members go. The bus
// reference is released last because closing the sessions still needs it.
PortalHotkeyService::~PortalHotkeyService() {
    g_dbus_connection_signal_unsubscribe(m_bus, m_shortcut_signals);
    g_dbus_connection_signal_unsubscribe(m_bus, m_session_signals);
    for (const auto& binding : m_bindings) close_session(binding.session);
    g_object_unref(m_bus);
}

Result<PortalHotkeyService::Session> PortalHotkeyService::open_session(const std::string& trigger) {
    // The counter gives each request of this service a token of its own, shared with bind(), so
    // that a late response to one request is not taken for the answer to another.
    const std::string token = "vorel_shortcut" + std::to_string(++m_requests);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token(trigger).c_str()));
    // KDE Plasma 5.27 takes the shortcuts here and ignores those of BindShortcuts.
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(m_description, trigger));
    const auto response = call_and_wait(
        m_bus, {shortcuts_interface, "CreateSession", g_variant_new("(a{sv})", &options), token}, m_timeout);
    // xdg-desktop-portal lists the interface when any installed backend has
    // it, and fails the session when the running desktop's has not.
    if (response.outcome == PortalResponse::Outcome::Unreachable ||
        (response.outcome == PortalResponse::Outcome::Answered && response.code == 2)) {
        // Remembered so that unavailable_reason can report it from then on, not just this one
        // call.
        m_no_sessions = true;
        return fail(bind_in_desktop_message);
    }
    if (auto status = answered(response, m_timeout); !status) return std::move(status).take_error();
    const gchar* session = nullptr;
    // The handle arrives as a plain string, while bind() passes it on as an object path. One that
    // is not a valid path is refused here, before it reaches g_variant_new.
    if (!g_variant_lookup(response.results.get(), "session_handle", "&s", &session) || session == nullptr ||
        !g_variant_is_object_path(session)) {
        return fail(failed_message);
    }
    // Whether the shortcut is bound already is read from the same answer, and it decides if
    // register_combination calls bind() at all.
    return Session{session, lists_a_bound_shortcut(response.results.get())};
}

// Puts the shortcut on an open session. A successful answer is not enough: the returned list must
// also show a key for it, or the caller gets an error. The session stays open on failure, and
// closing it is up to the caller.
Status PortalHotkeyService::bind(const std::string& session, const std::string& trigger) {
    const std::string token = "vorel_shortcut" + std::to_string(++m_requests);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    const auto response = call_and_wait(m_bus,
                                        {shortcuts_interface, "BindShortcuts",
                                         g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(),
                                                       shortcut_list(m_description, trigger), "", &options),
                                         token},
                                        m_timeout);
    if (auto status = answered(response, m_timeout); !status) return status;
    if (!lists_a_bound_shortcut(response.results.get())) return fail(not_bound_message(trigger));
    return {};
}

void PortalHotkeyService::close_session(const std::string& session) {
    // The path is empty once the desktop has closed the session itself, which leaves nothing to
    // close.
    if (session.empty()) return;
    // Waited for, so that a session of the same name can be opened right after.
    GError* raw = nullptr;
    // A failure is ignored, as the session is given up in either case. The flag keeps the call
    // from starting the portal just to close something in it.
    GVariant* reply = g_dbus_connection_call_sync(m_bus, portal_bus_name, session.c_str(), session_interface,
                                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<gint>(m_timeout.count()), nullptr, &raw);
    GErrorPtr error(raw);
    if (reply != nullptr) g_variant_unref(reply);
}

Status PortalHotkeyService::register_combination(const platform::KeyCombination& combination,
                                                 std::function<void(KeyState)> handler) {
    // This also finds a binding whose session the desktop has closed, so such a combination must
    // be unregistered before it can be registered again.
    if (std::any_of(m_bindings.begin(), m_bindings.end(),
                    [&](const Binding& b) { return b.combination == combination; })) {
        return fail("The combination is registered already.");
    }
    const std::string trigger = portal_trigger(combination, m_shifted_digit);
    auto session = open_session(trigger);
    if (!session) return std::move(session).take_error();
    // KDE Plasma 5.27 binds as it makes the session, and answers BindShortcuts
    // by opening its shortcut settings: it is asked only where nothing is bound yet.
    if (!session->bound) {
        if (auto bound = bind(session->path, trigger); !bound) {
            // Without this the unused session would stay open, and its name, made from the
            // trigger, would still be taken at the next attempt.
            close_session(session->path);
            return bound;
        }
    }
    // Stored only after everything has succeeded, so a failed registration leaves m_bindings as it
    // was.
    m_bindings.push_back(Binding{combination, std::move(handler), std::move(session->path), false});
    return {};
}

Status PortalHotkeyService::unregister_combination(const platform::KeyCombination& combination) {
    const auto it = std::find_if(m_bindings.begin(), m_bindings.end(),
                                 [&](const Binding& b) { return b.combination == combination; });
    if (it == m_bindings.end()) return fail("The combination is not registered.");
    // Closed before the entry is erased, since the entry holds the only stored copy of the path.
    close_session(it->session);
    m_bindings.erase(it);
    return {};
}

// A registered combination turns inactive when the desktop closes its session, because
// on_portal_signal then clears the path but keeps the entry.
bool PortalHotkeyService::is_active(const platform::KeyCombination& combination) const {
    return std::any_of(m_bindings.begin(), m_bindings.end(),
                       [&](const Binding& b) { return b.combination == combination && !b.session.empty(); });
}

std::optional<std::string> PortalHotkeyService::unavailable_reason() const {
    if (m_no_sessions) return bind_in_desktop_message;
    return std::nullopt;
}

// Serves both subscriptions as a plain C callback, with the service passed in as self. Closed is
// told apart by the signal's object path, whereas the shortcut signals carry the session among
// their parameters and go on to on_signal.
void PortalHotkeyService::on_portal_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                           const gchar* path, const gchar* /*interface*/, const gchar* signal,
                                           GVariant* parameters, gpointer self) {
    auto* service = static_cast<PortalHotkeyService*>(self);
    if (g_strcmp0(signal, "Closed") == 0) {
        // The desktop ended the session: nothing reaches its handler any more.
        for (auto& binding : service->m_bindings) {
            if (binding.session == path) binding.session.clear();
        }
        return;
    }
    service->on_signal(signal, parameters);
}

void PortalHotkeyService::on_signal(const char* signal, GVariant* parameters) {
    const bool activated = g_strcmp0(signal, "Activated") == 0;
    if (!activated && g_strcmp0(signal, "Deactivated") != 0) return;
    // g_variant_get requires a value that matches its format, so a signal of another shape is
    // dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The session and id are borrowed from parameters and need no freeing; the null arguments skip
    // the timestamp and the options.
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (g_strcmp0(id, shortcut_id) != 0) return;
    for (auto& binding : m_bindings) {
        // A signal that repeats the current state is skipped: two Activated in a row call the
        // handler with Pressed once, and a Deactivated without an Activated before it calls
        // nothing.
        if (binding.session != session || binding.held == activated) continue;
        // Set before the handler runs, because the handler may change m_bindings and leave this
        // reference dangling. The loop is left right after the call for the same reason.
        binding.held = activated;
        // The handler may register or unregister combinations, so it runs from a copy.
        const auto handler = binding.handler;
        handler(activated ? KeyState::Pressed : KeyState::Released);
        return;
    }
}

}  // namespace vorel::linux_backend
