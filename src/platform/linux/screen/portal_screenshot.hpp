#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/image_decoder.hpp"
#include "platform/linux/portal/portal_request.hpp"
#include "platform/notifier.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// One picture of the whole desktop through the desktop portal's Screenshot
// interface, asked without a dialog. The portal writes the picture to a file of
// its choosing; it is read into memory and the file deleted, whatever became
// of the reading. Blocks the calling thread until the portal answers or the
// time runs out: the answer comes as a signal, waited for in a main context of
// our own, so that nothing else of the program runs in between. The one
// exception is the desktop's first-use question (portal_access.hpp), asked
// before the screenshot with the thread's main loop running on.
class PortalScreenshot {
public:
    // An empty address means the session bus.
    explicit PortalScreenshot(std::chrono::milliseconds timeout = std::chrono::seconds(25),
                              std::string bus_address = {});
    ~PortalScreenshot();
    PortalScreenshot(const PortalScreenshot&) = delete;
    PortalScreenshot& operator=(const PortalScreenshot&) = delete;

    Result<platform::DecodedImage> take();

    // Where the user is told what the desktop's first-use question waits for
    // and what became of it: the question may stand for as long as the user
    // likes, and our own windows are hidden for the grab meanwhile.
    enum class Tidings { Progress, Failure };
    using Teller = std::function<void(const platform::Notification&, Tidings)>;
    void set_teller(Teller tell) { m_tell = std::move(tell); }

private:
    Result<bool> ask_first_if_needed(GDBusConnection* bus);

    Teller m_tell;
    bool m_asking = false;
    bool m_allowed = false;  // the store said yes: it is not read again
    std::chrono::milliseconds m_timeout;
    PortalBus m_bus;
    unsigned m_requests = 0;
};

}  // namespace vorel::linux_backend
