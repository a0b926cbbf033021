#pragma once

#include <chrono>
#include <string>

#include "platform/image_decoder.hpp"
#include "platform/linux/portal_request.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// One picture of the whole desktop through the desktop portal's Screenshot
// interface, asked without a dialog. The portal writes the picture to a file of
// its choosing; it is read into memory and the file deleted, whatever became
// of the reading. Blocks the calling thread until the portal answers or the
// time runs out: the answer comes as a signal, waited for in a main context of
// our own, so that nothing else of the program runs in between.
class PortalScreenshot {
public:
    // An empty address means the session bus.
    explicit PortalScreenshot(std::chrono::milliseconds timeout = std::chrono::seconds(25),
                              std::string bus_address = {});
    ~PortalScreenshot();
    PortalScreenshot(const PortalScreenshot&) = delete;
    PortalScreenshot& operator=(const PortalScreenshot&) = delete;

    Result<platform::DecodedImage> take();

private:
    std::chrono::milliseconds m_timeout;
    PortalBus m_bus;
    unsigned m_requests = 0;
};

}  // namespace vorel::linux_backend
