#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "support/cancel_token.hpp"

namespace vorel {

// Which requests a cancel reaches: the upload of a capture session, or the
// main window's list and delete calls.
enum class RequestKind { Upload, Images };

struct RequestContext {
    RequestKind kind = RequestKind::Images;
    CancelToken cancel;
};

// The request the calling thread runs for the registry, or nullptr on any other
// thread (the UI thread, tests calling a body directly).
const RequestContext* current_request();

// Owns the threads that talk to the image host. Each request gets a thread of
// its own, so a host that never answers holds nothing but that thread; every
// thread is known here, can be asked to stop, and is joined before the
// objects it uses go away.
class RequestRegistry {
public:
    RequestRegistry() = default;
    ~RequestRegistry();
    RequestRegistry(const RequestRegistry&) = delete;
    RequestRegistry& operator=(const RequestRegistry&) = delete;

    // Runs body on a new thread with current_request() set. After shut_down
    // nothing starts any more and false is returned.
    bool start(RequestKind kind, std::function<void()> body);

    // Asks every running request of that kind to stop.
    void cancel(RequestKind kind);

    // Cancels everything, refuses new requests and waits up to limit for the
    // threads to end. Threads still running then are left to the process exit.
    void shut_down(std::chrono::milliseconds limit);

    [[nodiscard]] std::size_t running() const;

private:
    struct Entry {
        RequestContext context;
        bool finished = false;  // guarded by Shared::mutex
    };
    struct Running {
        std::shared_ptr<Entry> entry;
        std::thread thread;
    };
    // Shared with the threads, so that one left running at shut-down never
    // touches a registry that is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
    };
    void join_finished_locked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::list<Running> m_running;  // guarded by m_shared->mutex
    bool m_closed = false;         // guarded by m_shared->mutex
};

}  // namespace vorel
