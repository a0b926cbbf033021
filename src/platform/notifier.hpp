#pragma once

#include <string>

#include "support/result.hpp"

namespace vorel::platform {

struct Notification {
    std::string summary;  // the title line
    std::string body;     // plain text, lines separated by "\n"
};

// Desktop notifications. A desktop without a notification service is normal:
// the caller drops the failure.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Blocks until the service has taken the notification, or a short time
    // limit has passed. Callable from any thread.
    virtual Status notify(const Notification& notification) = 0;
};

}  // namespace vorel::platform
