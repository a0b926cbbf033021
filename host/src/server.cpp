#include "server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "hosting/records.hpp"
#include "metrics.hpp"
#include "png_check.hpp"
#include "secrets.hpp"

namespace vorel::host {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

std::string utc_text(std::int64_t seconds, const char* format) {
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string http_date(std::int64_t seconds) { return utc_text(seconds, "%a, %d %b %Y %H:%M:%S GMT"); }

std::string describe_limit(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_png_media_type(std::string_view value) {
    const auto semicolon = value.find(';');
    std::string_view type = value.substr(0, semicolon);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (type.size() != 9) return false;
    for (std::size_t i = 0; i < 9; ++i) {
        const char c = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<char>(type[i] - 'A' + 'a') : type[i];
        if (c != "image/png"[i]) return false;
    }
    return true;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    if (if_none_match == "*") return true;
    std::size_t at = 0;
    while (at < if_none_match.size()) {
        auto end = if_none_match.find(',', at);
        if (end == std::string_view::npos) end = if_none_match.size();
        std::string_view one = if_none_match.substr(at, end - at);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.substr(0, 2) == "W/") one.remove_prefix(2);
        if (one == etag) return true;
        at = end + 1;
    }
    return false;
}

std::string_view route_of(const httplib::Request& req) {
    const std::string& p = req.path;
    if (p == "/v1/upload") return "upload";
    if (p == "/v1/images") return "list";
    if (p.rfind("/v1/images/", 0) == 0) return "delete";
    if (p == "/healthz") return "healthz";
    if (p == "/metrics") return "metrics";
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0) return "image";
    return "other";
}

// Bytes of body sent: an image goes out through a content provider, which
// leaves res.body empty.
std::size_t body_bytes(const httplib::Request& req, const httplib::Response& res) {
    if (req.method == "HEAD") return 0;
    return res.body.empty() ? res.content_length_ : res.body.size();
}

// What one worker thread is answering, for the access log line.
struct RequestNote {
    std::chrono::steady_clock::time_point started;
    bool started_set = false;
    std::string user;
};
thread_local RequestNote t_note;

class AccessLog {
public:
    static Result<std::unique_ptr<AccessLog>> open(const std::string& where) {
        int fd = -1;
        if (where == "-") {
            fd = ::dup(STDOUT_FILENO);
        } else if (where != "off") {
            fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (fd < 0) return fail("cannot open the access log " + where);
        }
        return std::make_unique<AccessLog>(fd);
    }
    explicit AccessLog(int fd) : m_fd(fd) {}
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    ~AccessLog() {
        if (m_fd >= 0) ::close(m_fd);
    }
    void write(const httplib::Request& req, const httplib::Response& res, double seconds) {
        if (m_fd < 0) return;
        const auto now = std::chrono::system_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        std::string time = rfc3339(ms / 1000);
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03lldZ", static_cast<long long>(ms % 1000));
        time.replace(time.size() - 1, 1, frac);
        // Headers are never logged: the token travels in one of them.
        nlohmann::ordered_json line{
            {"time", time},
            {"remote", req.remote_addr},
            {"method", req.method},
            {"path", req.path},
            {"status", res.status},
            {"bytes", body_bytes(req, res)},
            {"ms", static_cast<double>(static_cast<long long>(seconds * 1e5)) / 100.0},
            {"user", t_note.user.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t_note.user)}};
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard guard(m_mutex);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd;
    std::mutex m_mutex;
};

class Api {
public:
    Api(const HostConfig& config, std::string public_base, Storage& storage, Metrics& metrics)
        : m_config(config), m_public_base(std::move(public_base)), m_storage(storage), m_metrics(metrics) {}

    void install(httplib::Server& server) {
        server.Post("/v1/upload", [this](const httplib::Request& q, httplib::Response& r,
                                         const httplib::ContentReader& body) { upload(q, r, body); });
        server.Get("/v1/images", [this](const httplib::Request& q, httplib::Response& r) { list(q, r); });
        server.Delete(R"(/v1/images/(.*))",
                      [this](const httplib::Request& q, httplib::Response& r) { remove(q, r); });
        server.Get("/healthz", [this](const httplib::Request& q, httplib::Response& r) { health(q, r); });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(m_metrics.render(), "text/plain; version=0.0.4");
        });
        server.Get(R"(/([^/]*)\.png)",
                   [this](const httplib::Request& q, httplib::Response& r) { image(q, r); });
    }

    // Every failure answers one short sentence as plain text.
    std::string default_text(int status) const {
        switch (status) {
            case 400:
                return "The request is not valid.";
            case 401:
                return "The API token is missing or not valid.";
            case 403:
                return "This image belongs to another user.";
            case 404:
                return "Not found.";
            case 413:
                return "The image is larger than the " + describe_limit(m_config.max_upload_bytes) +
                       " this host accepts.";
            case 415:
                return "Only PNG images can be uploaded.";
            case 416:
                return "The requested range is not available.";
            default:
                return "The host could not handle the request.";
        }
    }

private:
    static void refuse(httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        res.set_content(text, kText);
    }

    void storage_failure(httplib::Response& res, const std::string& what, const std::string& cause) {
        std::fprintf(stderr, "vorel-host: %s: %s\n", what.c_str(), cause.c_str());
        refuse(res, 500, "The host could not " + what + ".");
    }

    // The caller's user name, or an answer already set.
    std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view kScheme = "Bearer ";
        if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, default_text(401));
            return std::nullopt;
        }
        auto user = m_storage.user_for_token(sha256_hex(std::string_view(header).substr(kScheme.size())));
        if (!user) {
            storage_failure(res, "check the token", user.error());
            return std::nullopt;
        }
        if (!*user) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, default_text(401));
            return std::nullopt;
        }
        t_note.user = **user;
        return **user;
    }

    // The body is read only here, into storage as it arrives. Every refusal
    // still reads it to the end, so that the connection stays in step.
    void upload(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& read_body) {
        const auto drain = [&read_body] { read_body([](const char*, std::size_t) { return true; }); };
        const auto refuse_unread = [&](int status, const std::string& text) {
            drain();
            refuse(res, status, text);
        };
        auto user = authorize(req, res);
        if (!user) {
            const int status = res.status;
            const std::string text = res.body;
            return refuse_unread(status, text);
        }
        if (!is_png_media_type(req.get_header_value("Content-Type")))
            return refuse_unread(415, default_text(415));
        const auto width = decimal_u32(req.get_header_value("X-Image-Width"));
        const auto height = decimal_u32(req.get_header_value("X-Image-Height"));
        if (!width || !height)
            return refuse_unread(
                400, "The x-image-width and x-image-height headers must give the image size in pixels.");
        const std::string declared = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        std::from_chars(declared.data(), declared.data() + declared.size(), length);
        if (length > m_config.max_upload_bytes) return refuse_unread(413, default_text(413));

        auto key = new_image_key();
        if (!key) {
            drain();
            return storage_failure(res, "store the image", key.error());
        }
        auto pending = m_storage.begin_upload(*key);
        if (!pending) {
            drain();
            return storage_failure(res, "store the image", pending.error());
        }
        Status written;
        std::uint64_t received = 0;
        bool too_large = false;
        const bool complete = read_body([&](const char* data, std::size_t length) {
            received += length;
            if (received > m_config.max_upload_bytes) {
                too_large = true;
                return false;
            }
            written = (*pending)->append({data, length});
            return written.ok();
        });
        if (too_large || res.status == 413) return refuse(res, 413, default_text(413));
        if (!written) return storage_failure(res, "store the image", written.error());
        if (!complete) return refuse(res, 400, "The upload broke off before its end.");

        auto blob = (*pending)->received();
        if (!blob) return storage_failure(res, "store the image", blob.error());
        const std::string_view bytes = (*blob)->bytes();
        if (bytes.empty()) return refuse(res, 400, "The request carries no image.");
        const PngCheck png = check_png(bytes);
        if (png.shape == PngShape::NotPng) return refuse(res, 415, "The uploaded data is not a PNG image.");
        if (png.shape == PngShape::Damaged)
            return refuse(res, 400, "The PNG image is damaged or incomplete.");
        if (png.width != *width || png.height != *height)
            return refuse(res, 400,
                          "The image is " + std::to_string(png.width) + "x" + std::to_string(png.height) +
                              " pixels, but the request says " + std::to_string(*width) + "x" +
                              std::to_string(*height) + ".");
        ImageRecord record{*key,        *user,        png.width,         png.height,
                           "image/png", bytes.size(), sha256_hex(bytes), std::time(nullptr)};
        if (auto stored = (*pending)->commit(record); !stored)
            return storage_failure(res, "store the image", stored.error());
        m_metrics.count_upload(record.size);
        const std::string url = url_of(record.key);
        UploadResponse reply{record.key,   url,           "![](" + url + ")",
                             record.width, record.height, record.content_type};
        res.set_content(to_json(reply).dump(), "application/json");
    }

    void list(const httplib::Request& req, httplib::Response& res) {
        auto user = authorize(req, res);
        if (!user) return;
        std::optional<std::string> cursor;
        if (req.has_param("cursor")) cursor = req.get_param_value("cursor");
        auto page = m_storage.list_images(*user, cursor, m_config.page_size);
        if (!page && page.error() == kBadCursor)
            return refuse(res, 400, "The cursor is not one this host gave out.");
        if (!page) return storage_failure(res, "list the images", page.error());
        ImageListResponse reply;
        reply.cursor = page->cursor;
        for (const ImageRecord& r : page->items)
            reply.items.push_back(ImageItem{r.key, url_of(r.key), r.width, r.height, r.content_type, r.size,
                                            rfc3339(r.uploaded_at)});
        res.set_content(to_json(reply).dump(), "application/json");
    }

    void remove(const httplib::Request& req, httplib::Response& res) {
        auto user = authorize(req, res);
        if (!user) return;
        const std::string key = req.matches[1];
        // A key this host never makes (a slash, dots, anything odd) is simply unknown.
        if (!is_image_key(key)) return refuse(res, 404, "No image has this key.");
        auto removed = m_storage.remove_image(*user, key);
        if (!removed) return storage_failure(res, "delete the image", removed.error());
        switch (*removed) {
            case Removal::Removed:
                res.status = 204;
                return;
            case Removal::NotFound:
                return refuse(res, 404, "No image has this key.");
            case Removal::NotOwner:
                return refuse(res, 403, default_text(403));
        }
    }

    void image(const httplib::Request& req, httplib::Response& res) {
        const std::string key = req.matches[1];
        if (!is_image_key(key)) return refuse(res, 404, default_text(404));
        auto found = m_storage.read_image(key);
        if (!found) return storage_failure(res, "read the image", found.error());
        if (!*found) return refuse(res, 404, default_text(404));
        const StoredImage& image = **found;
        std::string etag(1, '"');
        etag.append(image.record.sha256, 0, 32).push_back('"');
        res.set_header("ETag", etag);
        res.set_header("Cache-Control", kImmutable);
        res.set_header("Last-Modified", http_date(image.record.uploaded_at));
        res.set_header("Accept-Ranges", "bytes");
        if (req.has_header("If-None-Match") && etag_matches(req.get_header_value("If-None-Match"), etag)) {
            res.status = 304;
            return;
        }
        const std::string_view bytes = image.blob->bytes();
        if (req.method != "HEAD") m_metrics.count_served(bytes.size());
        if (!req.ranges.empty()) {
            // The library answers ranges of a provided body without checking
            // them against its length (a range past the end gets a wrapped
            // Content-Length); from a plain body it answers 206 or 416 rightly.
            // Ranges are rare, so the copy does not matter.
            res.set_content(std::string(bytes), image.record.content_type.c_str());
            return;
        }
        res.set_content_provider(
            bytes.size(), image.record.content_type,
            [blob = image.blob](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::string_view all = blob->bytes();
                if (offset >= all.size()) return false;
                return sink.write(all.data() + offset, std::min(length, all.size() - offset));
            });
    }

    void health(const httplib::Request&, httplib::Response& res) {
        if (auto s = m_storage.check_health(); !s) {
            std::fprintf(stderr, "vorel-host: health check: %s\n", s.error().c_str());
            return refuse(res, 500, "The storage is not available.");
        }
        res.set_content("ok\n", kText);
    }

    std::string url_of(const std::string& key) const { return m_public_base + "/" + key + ".png"; }

    const HostConfig& m_config;
    std::string m_public_base;
    Storage& m_storage;
    Metrics& m_metrics;
};

}  // namespace

Status serve(const HostConfig& config, Storage& storage) {
    std::unique_ptr<httplib::Server> server;
    if (config.tls_cert.empty()) {
        server = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
        if (!tls->is_valid())
            return fail("cannot use the TLS certificate " + config.tls_cert + " and key " + config.tls_key);
        server = std::move(tls);
    }
    auto log = AccessLog::open(config.access_log);
    if (!log) return std::move(log).take_error();
    Metrics metrics;

    const std::size_t threads = config.threads;
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_payload_max_length(config.max_upload_bytes);
    server->set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes; with Nagle on, each answer
    // waits for the client's delayed ACK (about 40 ms).
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(5);
    server->set_read_timeout(30);
    server->set_write_timeout(30);

    // Port 0 asks the system for a free one; the line printed below names it.
    const int port = config.listen_port == 0 ? server->bind_to_any_port(config.listen_host)
                     : server->bind_to_port(config.listen_host, config.listen_port) ? config.listen_port
                                                                                    : -1;
    if (port <= 0)
        return fail("cannot listen on " + config.listen_host + ":" + std::to_string(config.listen_port));
    const bool v6 = config.listen_host.find(':') != std::string::npos;
    const std::string address =
        (v6 ? "[" + config.listen_host + "]" : config.listen_host) + ":" + std::to_string(port);
    const std::string scheme = config.tls_cert.empty() ? "http://" : "https://";
    const std::string public_base =
        config.public_base_url.empty() ? scheme + address : config.public_base_url;

    Api api(config, public_base, storage, metrics);
    api.install(*server);
    server->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_note.started = std::chrono::steady_clock::now();
        t_note.started_set = true;
        t_note.user.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_error_handler(
        httplib::Server::HandlerWithResponse([&api](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) res.set_content(api.default_text(res.status), kText);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server->set_exception_handler(
        [&api](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.set_content(api.default_text(500), kText);
        });
    server->set_logger([&log, &metrics](const httplib::Request& req, const httplib::Response& res) {
        double seconds = 0;
        if (t_note.started_set)
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t_note.started).count();
        metrics.count_request(route_of(req), res.status, seconds);
        (*log)->write(req, res, seconds);
        t_note.started_set = false;
        t_note.user.clear();
    });

    // SIGTERM and SIGINT arrive here, not in a worker; SIGUSR2 only wakes
    // this thread when the server ends for another reason.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR2);
    httplib::Server* running = server.get();
    std::thread waiter([&stop_signals, running] {
        int received = 0;
        sigwait(&stop_signals, &received);
        running->stop();
    });

    std::fprintf(stderr, "vorel-host: listening on %s%s, images at %s\n", scheme.c_str(), address.c_str(),
                 public_base.c_str());
    const bool ok = server->listen_after_bind();
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    std::fprintf(stderr, "vorel-host: stopped\n");
    if (!ok) return fail("the server stopped unexpectedly");
    return {};
}

std::string rfc3339(std::int64_t seconds) { return utc_text(seconds, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace vorel::host
