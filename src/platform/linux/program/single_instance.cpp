/*
 * Uses the session bus to tie separate starts of the program together, with one process holding
 * the application's name. Claiming that name settles whether a process serves others, forwards its
 * arguments or runs alone; in the serving process, bus calls and forwarded command lines end up in
 * the installed handlers. The client half first asks the bus whether the name is owned, then calls
 * the exported methods synchronously. Both halves rely on the same identifier, object path,
 * interface and error name, so these must change together.
 */
#include "platform/linux/program/single_instance.hpp"

#include <algorithm>

#include "core/identity.hpp"

namespace vorel::linux_backend {
namespace {

// Besides GApplication's own interfaces, the program takes what a
// command-line upload leaves for it: the link for the clipboard, and the
// outcome to show.
constexpr const char* interface_name = "app.vorel.ScreenshotUploader.CommandLine";
// The signatures must agree with the "(&s)" and "(&s&s)" unpacking in on_method_call and with the
// "(s)" and "(ss)" the client sends. No method has an out argument, so success is an empty reply.
constexpr const char* introspection =
    "<node><interface name='app.vorel.ScreenshotUploader.CommandLine'>"
    "<method name='Copy'><arg type='s' name='text' direction='in'/></method>"
    "<method name='Notify'><arg type='s' name='summary' direction='in'/>"
    "<arg type='s' name='body' direction='in'/></method>"
    "</interface></node>";
// Sent by on_method_call and compared in copy(): this name alone separates a clipboard failure
// from a program that cannot take the call.
constexpr const char* clipboard_error_name = "app.vorel.ScreenshotUploader.Error.Clipboard";

const std::string& app_id() {
    static const std::string id(identity::identifier);
    return id;
}

// The object path GApplication uses for the same identifier.
const std::string& object_path() {
    // An identifier a.b.c becomes /a/b/c.
    static const std::string path = [] {
        std::string p = "/" + app_id();
        std::replace(p.begin(), p.end(), '.', '/');
        return p;
    }();
    return path;
}

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process, since the returned interface belongs to
    // the node. Null if the XML does not parse, which leaves claim() in the Alone role.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node != nullptr ? node->interfaces[0] : nullptr;
}

struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, StrvFree>;

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim() {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->m_app.reset(g_application_new(app_id().c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    GError* raw = nullptr;
    self->m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr bus_error(raw);
    if (!self->m_bus || interface_info() == nullptr) return self;

    // Our interface is in place before the name is taken, so whoever sees
    // the name owned finds it there.
    static const GDBusInterfaceVTable vtable{&SingleInstance::on_method_call, nullptr, nullptr, {}};
    // The object's raw address is registered as callback data without a reference, so unexport()
    // has to run before the object dies.
    self->m_object_id = g_dbus_connection_register_object(self->m_bus.get(), object_path().c_str(),
                                                          interface_info(), &vtable, self.get(), nullptr, nullptr);
    g_signal_connect(self->m_app.get(), "command-line", G_CALLBACK(&SingleInstance::on_command_line), self.get());

    GError* raw_register = nullptr;
    // Whether another process is primary is known only after registration, so the role cannot be
    // read earlier.
    const bool registered = g_application_register(self->m_app.get(), nullptr, &raw_register);
    GErrorPtr register_error(raw_register);
    if (!registered) {
        // A failed registration keeps the default role, Alone, and withdraws the interface already
        // exported.
        self->unexport();
        return self;
    }
    if (g_application_get_is_remote(self->m_app.get())) {
        self->unexport();
        self->m_role = Role::Remote;
    } else {
        self->m_role = Role::Primary;
    }
    return self;
}

SingleInstance::~SingleInstance() {
    unexport();
    // The handler holds this as its data; it is disconnected in case something else still keeps
    // the application alive.
    if (m_app) g_signal_handlers_disconnect_by_data(m_app.get(), this);
}

void SingleInstance::unexport() {
    // Zero means nothing is exported, so the destructor can call this again after claim() already
    // has.
    if (m_object_id != 0) g_dbus_connection_unregister_object(m_bus.get(), m_object_id);
    m_object_id = 0;
}

int SingleInstance::forward(int argc, char** argv) {
    return g_application_run(m_app.get(), argc, argv);
}

int SingleInstance::on_command_line(GApplication* /*app*/, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    gint argc = 0;
    GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
    std::vector<std::string> arguments;
    // Starts at 1 to drop the program's name; a bare start therefore passes an empty list.
    for (gint i = 1; i < argc; ++i) arguments.emplace_back(argv.get()[i]);
    auto print_error = [command_line](std::string_view text) {
        // A string_view need not end in a null byte, which "%s" requires, hence the copy. The
        // fixed format keeps percent signs in the text literal.
        const std::string owned(text);
        g_application_command_line_printerr(command_line, "%s", owned.c_str());
    };
    // Until handlers are set, a later start gets exit status 1.
    if (!self->m_handlers.on_command_line) return 1;
    return self->m_handlers.on_command_line(arguments, print_error);
}

void SingleInstance::on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                                    const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    const std::string_view name(method);
    // Without a handler the call falls through to the unknown-method error below, which copy()
    // reports as Gone rather than Failed.
    if (name == "Copy" && self->m_handlers.on_copy) {
        const gchar* text = nullptr;
        // "&s" borrows the string from parameters, so text must not be freed or kept after the
        // call.
        g_variant_get(parameters, "(&s)", &text);
        if (auto copied = self->m_handlers.on_copy(text); !copied) {
            g_dbus_method_invocation_return_dbus_error(invocation, clipboard_error_name, copied.error().c_str());
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (name == "Notify" && self->m_handlers.on_notify) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get(parameters, "(&s&s)", &summary, &body);
        self->m_handlers.on_notify(platform::Notification{summary, body});
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Not ready: %s", method);
}

std::unique_ptr<RunningInstance> RunningInstance::find() {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr bus_error(raw);
    if (!bus) return nullptr;
    raw = nullptr;
    // Asks the bus itself, so the check does not start or wait for the program. The answer can be
    // outdated by the next call, which is why copy() and notify() handle a vanished owner.
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", app_id().c_str()), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    GErrorPtr call_error(raw);
    if (!reply) return nullptr;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    if (!owned) return nullptr;
    return std::unique_ptr<RunningInstance>(new RunningInstance(std::move(bus)));
}

RunningInstance::Handed RunningInstance::copy(std::string_view text) {
    // D-Bus strings must be valid UTF-8, so invalid bytes are replaced first. The length is passed
    // because the view may lack a terminator.
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(m_bus.get(), app_id().c_str(), object_path().c_str(),
                                                 interface_name, "Copy", g_variant_new("(s)", valid.get()),
                                                 nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    GErrorPtr error(raw);
    if (reply) return Handed::Done;
    // Null for errors raised locally, such as a timeout; those end as Gone.
    GCharPtr remote(error ? g_dbus_error_get_remote_error(error.get()) : nullptr);
    if (remote && std::string_view(remote.get()) == clipboard_error_name) {
        // Removes the prefix GDBus puts before a remote message, leaving just the text on_copy
        // gave.
        g_dbus_error_strip_remote_error(error.get());
        m_error = error->message;
        return Handed::Failed;
    }
    return Handed::Gone;
}

bool RunningInstance::notify(const platform::Notification& notification) {
    GCharPtr summary(g_utf8_make_valid(notification.summary.c_str(), -1));
    GCharPtr body(g_utf8_make_valid(notification.body.c_str(), -1));
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(m_bus.get(), app_id().c_str(), object_path().c_str(),
                                                 interface_name, "Notify",
                                                 g_variant_new("(ss)", summary.get(), body.get()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    GErrorPtr error(raw);
    // Any error counts as not delivered, including a reply that the handler is not installed yet.
    return reply != nullptr;
}

}  // namespace vorel::linux_backend
