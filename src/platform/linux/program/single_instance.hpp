#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/notifier.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// One running program per user session: the first start owns the
// application's name on the session bus, every later start hands its command
// line to it and ends with the exit status it answers.
class SingleInstance {
public:
    enum class Role {
        Primary,  // this process is the program
        Remote,   // another process is; forward() to it
        Alone,    // no session bus: this process runs on its own, as it always could
    };

    struct Handlers {
        // A later start's arguments (without the program's name). Messages for
        // that process's standard error go through print_error; returns its exit status.
        std::function<int(const std::vector<std::string>& arguments,
                          const std::function<void(std::string_view)>& print_error)>
            on_command_line;
        // A command-line upload's link, for our clipboard.
        std::function<Status(std::string_view text)> on_copy;
        // A command-line upload's outcome, to be shown when no window of ours shows.
        std::function<void(platform::Notification notification)> on_notify;
    };

    // Takes the name unless another process holds it. Handlers may come later:
    // calls arrive only through the main loop.
    static std::unique_ptr<SingleInstance> claim();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    [[nodiscard]] Role role() const { return m_role; }
    void set_handlers(Handlers handlers) { m_handlers = std::move(handlers); }

    // Remote only: hands the command line to the running program, waits for
    // its answer and returns the exit status it gives.
    int forward(int argc, char** argv);

private:
    SingleInstance() = default;
    static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self);
    static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
    void unexport();

    Role m_role = Role::Alone;
    GObjectPtr<GApplication> m_app;
    GObjectPtr<GDBusConnection> m_bus;
    guint m_object_id = 0;
    Handlers m_handlers;
};

// The running program as seen from a process that is not it (a command-line upload).
class RunningInstance {
public:
    // Nothing when no program runs in this session, or there is no session bus.
    static std::unique_ptr<RunningInstance> find();

    enum class Handed {
        Done,
        Gone,    // it ended meanwhile, or cannot take it: do it here instead
        Failed,  // it took it and failed; error() says why
    };
    Handed copy(std::string_view text);
    [[nodiscard]] const std::string& error() const { return m_error; }
    // False when it is gone.
    bool notify(const platform::Notification& notification);

private:
    explicit RunningInstance(GObjectPtr<GDBusConnection> bus) : m_bus(std::move(bus)) {}
    GObjectPtr<GDBusConnection> m_bus;
    std::string m_error;
};

}  // namespace vorel::linux_backend
