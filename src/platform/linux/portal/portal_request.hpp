#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_object_path = "/org/freedesktop/portal/desktop";

// A connection to the bus the desktop portal is on, made when first needed
// and made again after it closed.
class PortalBus {
public:
    // An empty address means the session bus.
    explicit PortalBus(std::string address = {});
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // Null when the bus cannot be reached.
    GDBusConnection* get();

private:
    std::string m_address;
    GDBusConnection* m_bus = nullptr;
};

// The portal's answer to one of its request-style methods, which reply at
// once with a request object and answer later through its Response signal.
struct PortalResponse {
    enum class Outcome { Answered, Unreachable, TimedOut };
    Outcome outcome = Outcome::Unreachable;
    guint32 code = 2;     // 0 granted, 1 refused by the user, 2 failed otherwise
    VariantPtr results;  // a{sv}, when answered
};

struct PortalRequest {
    const char* interface;
    const char* method;
    // The method's parameters, with handle_token set to token in its options.
    GVariant* parameters;
    std::string token;
};

// Calls the method and waits for its Response, blocking the calling thread:
// the answer is waited for in a main context of our own, so that nothing else
// of the program runs in between. A request left unanswered is closed.
PortalResponse call_and_wait(GDBusConnection* bus, const PortalRequest& request,
                             std::chrono::milliseconds timeout);

// ":1.42" becomes "1_42", as the portal names its request and session objects.
std::string sender_part(const char* unique_name);

}  // namespace vorel::linux_backend
