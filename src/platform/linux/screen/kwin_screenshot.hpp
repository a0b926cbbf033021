#pragma once

#include "platform/image_decoder.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// The whole desktop from KWin's own screenshot service (ScreenShot2), asked
// for without the pointer: KDE's screenshot portal has no way to leave it out,
// and it also encodes a PNG into a file that has to be read back. KWin serves
// only programs whose desktop entry lists the executable for that interface
// (X-KDE-DBUS-Restricted-Interfaces, as ours does); where it refuses, or
// another desktop runs, the caller takes the portal's picture instead, and
// this is not asked again.
class KwinScreenshot {
public:
    Result<platform::DecodedImage> take();

private:
    bool m_refused = false;
};

}  // namespace vorel::linux_backend
