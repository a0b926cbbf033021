#pragma once

#include "platform/notifier.hpp"

namespace vorel::linux_backend {

// The freedesktop Notifications service on the session bus, called directly:
// it needs no registered application, so a short-lived command line can use
// it as well as the running program.
class DbusNotifier final : public platform::Notifier {
public:
    Status notify(const platform::Notification& notification) override;
};

}  // namespace vorel::linux_backend
