// vorel-host: the image host the desktop program uploads to.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "config.hpp"
#include "embedded_storage.hpp"
#include "scale_out_storage.hpp"
#include "secrets.hpp"
#include "server.hpp"

namespace {

using namespace vorel;
using namespace vorel::host;

constexpr const char* kUsage =
    "usage: vorel-host serve [--config FILE]\n"
    "       vorel-host token create NAME [--config FILE]\n"
    "       vorel-host token list [--config FILE]\n"
    "       vorel-host token revoke NAME [--config FILE]\n"
    "       vorel-host sweep [--config FILE]   (scale-out: remove images that have no record)\n"
    "Settings come from FILE (KEY = VALUE lines) and VOREL_HOST_<KEY> variables.\n";

// Status 2 means the command line could not be understood; failed() gives 1 for a command that was
// understood but went wrong.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Messages go to standard error, so that standard output carries only what a script may want to
// capture: a token, the list, a count or the help.
int failed(const std::string& message) {
    std::fprintf(stderr, "vorel-host: %s\n", message.c_str());
    return 1;
}

// Explicit ranges instead of isalnum, whose answer depends on the locale. What passes is plain
// ASCII without spaces or quotes, so it reads clearly in the list and in quoted messages.
// "ci-1@build" passes; an empty name, 65 characters or "my token" do not.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

// The fields are set by position, so their order here must follow that of ScaleOutSettings and
// S3Settings. store_timeout_seconds goes in twice, once for each of the two.
ScaleOutSettings scale_out_settings(const HostConfig& c) {
    return ScaleOutSettings{c.postgres,
                            S3Settings{c.s3_endpoint, c.s3_bucket, c.s3_region, c.s3_access_key, c.s3_secret_key,
                                       c.store_timeout_seconds},
                            c.data_dir,
                            c.sweep_grace_seconds,
                            c.store_timeout_seconds,
                            c.cache_bytes};
}

// Lets the token commands work without knowing which storage is configured. `use` reaches only the
// embedded storage. The scale-out one comes back as its own type, so its pointer is moved into a
// unique_ptr<Storage> and its error into the other Result type.
Result<std::unique_ptr<Storage>> open_storage(const HostConfig& config, StorageUse use) {
    if (config.storage == StorageKind::Embedded) return open_embedded_storage(config.data_dir, use);
    auto storage = open_scale_out_storage(scale_out_settings(config));
    if (!storage) return std::move(storage).take_error();
    return std::unique_ptr<Storage>(std::move(*storage));
}

// Called on the Sweeper's thread, where a failed sweep is printed and the next one still takes
// place. A sweep that removed nothing prints nothing, so a quiet host does not fill its log.
void report_sweep(const Result<SweepReport>& swept) {
    if (!swept)
        std::fprintf(stderr, "vorel-host: sweep: %s\n", swept.error().c_str());
    else if (swept->removed > 0)
        std::fprintf(stderr, "vorel-host: sweep removed %zu image(s) without a record\n", swept->removed);
}

// Takes the words after "token": for "token create ci", args is {create, ci}. The count is tested
// together with the word, so "create" without a name or "list" with an extra word falls through to
// usage().
int token_command(const HostConfig& config, const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& what = args[0];
    auto storage = open_storage(config, StorageUse::Admin);
    if (!storage) return failed(storage.error());
    if (what == "create" && args.size() == 2) {
        if (!valid_name(args[1]))
            return failed("a token name is 1 to 64 letters, digits or . _ - @, not \"" + args[1] + "\"");
        auto token = new_token();
        if (!token) return failed(token.error());
        // The storage gets only the SHA-256 of the token, and gets it before the token is printed:
        // if add_token fails, no useless token has been shown.
        if (auto s = (*storage)->add_token(args[1], sha256_hex(*token)); !s) return failed(s.error());
        // The only time the token exists outside the caller's hands: standard
        // output, nothing else, so that it can be piped into a secret store.
        std::printf("%s\n", token->c_str());
        std::fprintf(stderr, "vorel-host: token \"%s\" created; it is shown only this once\n",
                     args[1].c_str());
        return 0;
    }
    if (what == "revoke" && args.size() == 2) {
        auto revoked = (*storage)->revoke_token(args[1]);
        if (!revoked) return failed(revoked.error());
        // NotFound comes from a call that succeeded, so it has its own message, but it still ends
        // with status 1 for scripts.
        if (*revoked == Revocation::NotFound) return failed("no active token is named \"" + args[1] + "\"");
        std::fprintf(stderr, "vorel-host: token \"%s\" revoked\n", args[1].c_str());
        return 0;
    }
    if (what == "list" && args.size() == 1) {
        auto tokens = (*storage)->list_tokens();
        if (!tokens) return failed(tokens.error());
        std::printf("%-24s %-22s %-22s %s\n", "NAME", "CREATED", "REVOKED", "IMAGES");
        // The rfc3339 strings are temporaries that live until the whole printf expression ends, so
        // their c_str() pointers hold for the call.
        for (const TokenInfo& t : *tokens)
            std::printf("%-24s %-22s %-22s %llu\n", t.name.c_str(), rfc3339(t.created_at).c_str(),
                        t.revoked_at ? rfc3339(*t.revoked_at).c_str() : "-",
                        static_cast<unsigned long long>(t.images));
        return 0;
    }
    return usage();
}

// Orphaned objects are swept at start and then every sweep_interval_seconds,
// by whichever instance gets the lock.
class Sweeper {
public:
    // The thread may run before the constructor returns. It uses m_mutex, m_wake and m_stop, which
    // are ready by then because they are declared before m_thread; keep m_thread last. `storage`
    // is captured by reference and must outlive the Sweeper.
    Sweeper(ScaleOutStorage& storage, std::int64_t interval)
        : m_thread([this, &storage, interval] {
              std::unique_lock lock(m_mutex);
              while (!m_stop) {
                  // Unlocked during the sweep, which may take long, so that the destructor can set
                  // m_stop meanwhile.
                  lock.unlock();
                  report_sweep(storage.sweep());
                  lock.lock();
                  // The predicate is tested before sleeping, so a stop set during the sweep is not
                  // missed, and a spurious wake goes back to waiting. With an interval of 3600, a
                  // stop 10 seconds into the wait ends it then, not 3590 seconds later.
                  m_wake.wait_for(lock, std::chrono::seconds(interval), [this] { return m_stop; });
              }
          }) {}
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;
    // The flag is set under the mutex so that it cannot fall between the thread's test and its
    // sleep, which would lose the notification. join() then waits for a sweep in progress; it is
    // not cut short.
    ~Sweeper() {
        {
            std::lock_guard guard(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// Opens each storage by its own type instead of through open_storage, because the Sweeper needs a
// ScaleOutStorage.
int serve_command(const HostConfig& config) {
    if (config.storage == StorageKind::Embedded) {
        auto storage = open_embedded_storage(config.data_dir, StorageUse::Serve);
        if (!storage) return failed(storage.error());
        if (auto s = serve(config, **storage); !s) return failed(s.error());
        return 0;
    }
    auto storage = open_scale_out_storage(scale_out_settings(config));
    if (!storage) return failed(storage.error());
    // Declared after `storage` and so destroyed before it, on the error return too: the thread is
    // joined while the storage it sweeps still exists.
    Sweeper sweeper(**storage, config.sweep_interval_seconds);
    if (auto s = serve(config, **storage); !s) return failed(s.error());
    return 0;
}

int sweep_command(const HostConfig& config) {
    if (config.storage != StorageKind::ScaleOut)
        return failed("sweep is for storage = scale-out; the embedded storage sweeps when it starts");
    auto storage = open_scale_out_storage(scale_out_settings(config));
    if (!storage) return failed(storage.error());
    auto swept = (*storage)->sweep();
    if (!swept) return failed(swept.error());
    // Status 1, so that a script does not take a sweep that never ran for one that found nothing
    // to remove.
    if (!swept->ran) return failed("another instance is sweeping now; try again later");
    std::printf("%zu\n", swept->removed);
    return 0;
}

int run(int argc, char** argv) {
    // Before any thread starts, so that only the server's own waiter takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::vector<std::string> args;
    std::string config_path;
    // Options may stand before or after the command; the other words keep their order in args. A
    // later --config replaces an earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config") {
            if (i + 1 == argc) return usage();
            config_path = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=", so "--config=a.conf" leaves "a.conf".
            config_path = arg.substr(9);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            args.push_back(arg);
        }
    }
    // The command line wins over the environment: the variable is read only when no path, or an
    // empty one, was given. With neither, load_config gets an empty path.
    if (config_path.empty())
        if (auto from_env = process_env("VOREL_HOST_CONFIG")) config_path = *from_env;
    if (args.empty()) return usage();
    auto config = load_config(config_path, process_env);
    if (!config) return failed(config.error());
    const std::string command = args[0];
    args.erase(args.begin());
    // serve and sweep take no words of their own, so "serve now" ends in usage().
    if (command == "serve" && args.empty()) return serve_command(*config);
    if (command == "token") return token_command(*config, args);
    if (command == "sweep" && args.empty()) return sweep_command(*config);
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Only allocation failures and the like get here; the rest are error values.
        std::fprintf(stderr, "vorel-host: %s\n", e.what());
        return 1;
    }
}
