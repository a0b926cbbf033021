#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.hpp"
#include "platform/linux/portal/portal_request.hpp"
#include "platform/linux/hotkeys/portal_trigger.hpp"

namespace vorel::linux_backend {

// Global shortcuts through the desktop portal's GlobalShortcuts interface.
// Each combination has a session of its own holding one shortcut, with the
// combination as its preferred trigger; the desktop's Activated and
// Deactivated signals become key presses and releases. A session is named
// after its trigger: a desktop that keeps what it bound under a session's name
// (KDE Plasma) then gives a combination its own key again, and a changed one
// a new key. Lives on the UI thread; the handlers are called there.
class PortalHotkeyService final : public platform::HotkeyService {
public:
    // Null when the portal has no GlobalShortcuts interface.
    static std::unique_ptr<PortalHotkeyService> create(
        std::string description, ShiftedDigitName shifted_digit,
        std::chrono::milliseconds timeout = std::chrono::seconds(25));
    ~PortalHotkeyService() override;
    PortalHotkeyService(const PortalHotkeyService&) = delete;
    PortalHotkeyService& operator=(const PortalHotkeyService&) = delete;

    Status register_combination(const platform::KeyCombination& combination,
                                std::function<void(platform::KeyState)> handler) override;
    Status unregister_combination(const platform::KeyCombination& combination) override;
    [[nodiscard]] bool is_active(const platform::KeyCombination& combination) const override;
    // Set once the portal turned out to make no sessions: it lists the
    // interface without a backend of the desktop behind it.
    [[nodiscard]] std::optional<std::string> unavailable_reason() const override;

private:
    struct Binding {
        platform::KeyCombination combination;
        std::function<void(platform::KeyState)> handler;
        std::string session;  // the session's object path
        bool held = false;    // from Activated until Deactivated; repeats are dropped
    };

    PortalHotkeyService(GDBusConnection* bus, std::string description, ShiftedDigitName shifted_digit,
                        std::chrono::milliseconds timeout);

    struct Session {
        std::string path;
        bool bound = false;  // the desktop bound the shortcut as it made the session
    };
    Result<Session> open_session(const std::string& trigger);
    Status bind(const std::string& session, const std::string& trigger);
    void close_session(const std::string& session);
    void on_signal(const char* signal, GVariant* parameters);

    static void on_portal_signal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant* parameters,
                                 gpointer self);

    GDBusConnection* m_bus;
    std::string m_description;
    ShiftedDigitName m_shifted_digit;
    std::chrono::milliseconds m_timeout;
    std::vector<Binding> m_bindings;
    guint m_shortcut_signals = 0;
    guint m_session_signals = 0;
    unsigned m_requests = 0;
    bool m_no_sessions = false;
};

}  // namespace vorel::linux_backend
