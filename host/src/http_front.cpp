/*
 * Serves HTTP/1.0 and 1.1, over TLS when a context is given, from a set of epoll loops, with slow
 * work handed to a shared pool of worker threads. A connection belongs to one loop and moves
 * through its states on that loop's thread: a head is read and parsed, the route callback picks a
 * plan, a worker does the work or accepts a body, and the answer is written, after which the
 * connection waits for the next head or lingers and closes. Worker tasks hold a connection's id
 * rather than a pointer and post their results back to the loop, which looks the id up again
 * because the connection may be gone by then. The loops share the connection counts, the worker
 * queue and two shutdown flags. At the end the loops are joined first, then the workers are
 * stopped, and only then are the loops destroyed, since a worker may still post to one.
 */
#include "http_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "fd.hpp"

namespace vorel::host::http {

// Wraps the OpenSSL context so that it can be owned through TlsDeleter; every TLS connection is
// made from this one context.
struct Tls {
    SSL_CTX* ctx;
};

// Lets a unique_ptr own an SSL object, which needs SSL_free rather than delete.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// The null check matters because the context is read through the pointer. OpenSSL counts
// references to a context, so this drops one reference, and SSL objects made from it hold their
// own.
void TlsDeleter::operator()(Tls* t) const {
    if (t) SSL_CTX_free(t->ctx);
    delete t;
}

Result<TlsContext> tls_context(const std::string& cert_file, const std::string& key_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return fail("cannot make a TLS context");
    // Owned from here on, so the failing return below frees the context too.
    TlsContext out(new Tls{ctx});
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Mozilla intermediate: ECDHE with AES-GCM or ChaCha20-Poly1305 (TLS 1.3's
    // suites are all of that kind already).
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    // With server preference on, the order of the cipher list above decides which suite is taken,
    // not the client's order.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Partial writes let SSL_write report progress after a record instead of holding out for the
    // whole buffer, which write_some counts on. A moving buffer allows a retry from another
    // address, which OpenSSL would otherwise refuse. Released buffers keep idle connections small.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // The order counts: the key check compares the private key with the certificate loaded before
    // it, so a pair that does not belong together fails here and not at the first handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        // OpenSSL keeps its errors in a queue per thread; entries left behind could be taken for
        // the failure of a later call.
        ERR_clear_error();
        return fail("cannot use the TLS certificate " + cert_file + " and key " + key_file);
    }
    return out;
}

// Compares exactly, and parse_head stores names in lower case, so `name` must be given in lower
// case. The first of several equal headers wins. The pointer leads into `headers` and holds only
// until that changes.
const std::string* Request::header(std::string_view name) const {
    for (const Header& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

// The fallback is for an absent header; one that is present with an empty value gives the empty
// string.
std::string Request::header_or(std::string_view name, std::string fallback) const {
    const std::string* v = header(name);
    return v ? *v : std::move(fallback);
}

// Makes the text the whole body, dropping any parts added before. The status and type are
// replaced, and other headers stay.
void Response::set_text(int code, std::string text, std::string content_type) {
    status = code;
    body.clear();
    BodyPart part;
    // Taken before the text is moved away, since a moved-from string has no dependable size.
    part.length = text.size();
    part.text = std::move(text);
    body.push_back(std::move(part));
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const Header& h) { return h.name == "Content-Type"; }),
                  headers.end());
    set_header("Content-Type", std::move(content_type));
}

// Adds up the promised lengths without looking at the bytes. The sum goes out as Content-Length,
// so each part must deliver exactly its length; write_answer closes the connection when one
// cannot.
std::uint64_t Response::body_length() const {
    std::uint64_t n = 0;
    for (const BodyPart& p : body) n += p.length;
    return n;
}

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time does not disturb it.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The phrase is for people reading along, as clients go by the number. A status that is not listed
// goes out as "Unknown".
const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        default: return "Unknown";
    }
}

// ASCII only: independent of the locale, and defined for negative char values, which std::tolower
// is not.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The characters HTTP allows in a token, that is, in methods and header names. Space, colon and
// control characters are not among them, and parse_head relies on that to refuse "Host : x".
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips just the two characters HTTP counts as blanks, so a stray CR or LF stays visible to the
// checks that follow. The result points into the caller's storage.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The Date header, made once a second per loop.
std::string http_date_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The _r form fills a local struct; the loops call this from several threads, and gmtime's
    // shared result could be overwritten in between.
    gmtime_r(&t, &tm);
    // The result is 29 characters long, which leaves room in 40.
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// --- parsing the head --------------------------------------------------------

struct HeadError {
    // The status to refuse with; on_head hands it to refuse(), which also closes the connection.
    int status;
};

// Parses a complete head (ending with CRLF CRLF, included) into `req`.
std::optional<HeadError> parse_head(std::string_view head, const Settings& s, Request& req) {
    // Always found, because the caller passes a head that ends in CRLF CRLF.
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (line.size() > s.max_request_line) return HeadError{414};
    // Exactly two spaces are accepted. "GET /a b HTTP/1.1" has a third and gets 400. The test on
    // sp1 before the second search matters: npos + 1 wraps to 0 and would search from the start
    // again.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != line.npos)
        return HeadError{400};
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return HeadError{400};
    // Only a target that starts with a slash is taken; "*" and a full URL get 400.
    if (target.empty() || target.front() != '/') return HeadError{400};
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters; with it they pass.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadError{400};
    // In "HTTP/1.1" index 5 is the major digit, 6 the dot and 7 the minor digit. A malformed
    // version is 400, while a well-formed one with another major number, such as HTTP/2.0, gets
    // 505 below.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return HeadError{400};
    if (version[5] != '1') return HeadError{505};
    // Filled in only once the request line has passed. An error before this leaves the method
    // empty, and start_answer and answered read that as a request line that could not be
    // understood.
    req.method = std::string(method);
    req.target = std::string(target);
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark q is npos and the
    // path is the whole target. Nothing is percent-decoded here.
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    req.minor = version[7] - '0';

    std::size_t at = line_end + 2;
    std::optional<std::uint64_t> length;
    int hosts = 0;
    bool transfer_encoding = false;
    while (true) {
        const auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) return HeadError{400};
        // An empty line ends the head. It also guarantees that `h` below has at least one
        // character, which front() needs.
        if (end == at) break;
        const std::string_view h = head.substr(at, end - at);
        at = end + 2;
        if (h.front() == ' ' || h.front() == '\t') return HeadError{400};  // obsolete line folding
        const auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadError{400};
        const std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return HeadError{400};
        const std::string_view value = trim(h.substr(colon + 1));
        // The head is split at CRLF pairs, so a lone CR or LF can still sit inside a value; it is
        // refused here along with the other control characters. Tab is allowed.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return HeadError{400};
        // Tested before adding, so a head may hold exactly max_headers headers and the next one
        // gives 431.
        if (req.headers.size() == s.max_headers) return HeadError{431};
        Header header;
        header.name.resize(name.size());
        std::transform(name.begin(), name.end(), header.name.begin(), lower);
        header.value = std::string(value);
        if (header.name == "content-length") {
            // Every value (several headers, or a list in one) must be the same number.
            std::size_t from = 0;
            // The comparison is `<=` so that an empty element at the end is seen as well. "5, 5"
            // yields 5 twice and passes; "5," leads to a last round at from == size, finds nothing
            // and gives 400, as does an empty value.
            while (from <= value.size()) {
                auto comma = value.find(',', from);
                if (comma == std::string_view::npos) comma = value.size();
                const std::string_view one = trim(value.substr(from, comma - from));
                std::uint64_t n = 0;
                // At most 18 digits stay below 10^18 and fit in 64 bits, so the conversion below
                // cannot overflow and its result needs no check.
                if (one.empty() || one.size() > 18 || !std::all_of(one.begin(), one.end(), [](char c) {
                        return c >= '0' && c <= '9';
                    }))
                    return HeadError{400};
                std::from_chars(one.data(), one.data() + one.size(), n);
                // `length` lives outside the header loop, so this also compares with earlier
                // Content-Length headers.
                if (length && *length != n) return HeadError{400};
                length = n;
                from = comma + 1;
            }
        } else if (header.name == "transfer-encoding") {
            // The one coding understood is "chunked" by itself, and once. "gzip, chunked" gives
            // 501, and a second Transfer-Encoding header gives 400.
            if (transfer_encoding || !iequals(value, "chunked")) return HeadError{transfer_encoding ? 400 : 501};
            transfer_encoding = true;
        } else if (header.name == "host") {
            ++hosts;
        } else if (header.name == "content-encoding") {
            // Bodies are passed on as they arrive, without decoding, so an encoded one is refused.
            if (!iequals(value, "identity")) return HeadError{415};
        }
        req.headers.push_back(std::move(header));
    }
    // With both a length and chunks, two readers could disagree on where the body ends and the
    // next request begins. HTTP/1.0 has no chunked coding.
    if (transfer_encoding && (length || req.minor == 0)) return HeadError{400};
    // From HTTP/1.1 on exactly one Host is required; the next line lets HTTP/1.0 leave it out but
    // not repeat it.
    if (req.minor >= 1 && hosts != 1) return HeadError{400};
    if (hosts > 1) return HeadError{400};
    req.chunked = transfer_encoding;
    // Without a length and without chunks there is no body, so 0 is right here.
    req.content_length = length.value_or(0);
    return std::nullopt;
}

// --- bodies --------------------------------------------------------------------

// Takes a body off the front of the input, Content-Length or chunked.
class BodyReader {
public:
    // More asks for further input. Done means the body has ended and whatever follows in the input
    // belongs to the next request. Bad is a framing error, after which the position in the stream
    // is unknown.
    enum class Step { More, Done, Bad, TooLarge };

    // The limit is enforced in feed() for chunked bodies only, whose size is not known beforehand.
    // A Content-Length has been checked by dispatch() or accepted() before this.
    void start(const Request& req, std::uint64_t limit) {
        m_chunked = req.chunked;
        m_left = req.content_length;
        m_limit = limit;
        m_total = 0;
        m_state = m_chunked ? State::Size : State::Data;
        m_line.clear();
    }

    // Lets on_body call feed() without input when the body is empty; otherwise it would wait for
    // bytes that need not come.
    [[nodiscard]] bool nothing_left() const { return !m_chunked && m_left == 0; }

    // Consumes from `in` (erasing what it used); `data` gets the body's bytes.
    template <class Sink>
    Step feed(std::string& in, std::size_t& used, Sink&& data) {
        // feed() itself moves `used` past what it took, and on_body then erases up to there. With
        // a length, the smaller of what is owed and what is there is taken: with 10 bytes owed and
        // 15 buffered, 5 remain for the next request.
        if (!m_chunked) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, in.size() - used));
            if (n > 0 && !data(std::string_view(in).substr(used, n))) return Step::Bad;
            used += n;
            m_left -= n;
            return m_left == 0 ? Step::Done : Step::More;
        }
        // The state and the partial line are kept between calls, so the input may be cut anywhere,
        // even between the CR and the LF.
        while (used < in.size()) {
            switch (m_state) {
                case State::Size:
                case State::Trailer:
                case State::DataEnd: {
                    const char c = in[used++];
                    if (c != '\n') {
                        // Bounds a line that does not end; without it, a size line or trailer
                        // could grow in memory without end.
                        if (m_line.size() >= 256) return Step::Bad;
                        m_line.push_back(c);
                        continue;
                    }
                    // The LF must follow a CR; a bare LF is refused.
                    if (m_line.empty() || m_line.back() != '\r') return Step::Bad;
                    m_line.pop_back();
                    if (m_state == State::DataEnd) {
                        // After a chunk's data only CRLF may follow. Anything else means that the
                        // announced size and the data do not match.
                        if (!m_line.empty()) return Step::Bad;
                        m_state = State::Size;
                    } else if (m_state == State::Trailer) {
                        // The empty line after the last chunk ends the body. Trailer fields before
                        // it are read and dropped.
                        if (m_line.empty()) return Step::Done;
                        if (++m_trailers > 16) return Step::Bad;
                    } else {
                        std::string_view size = m_line;
                        // Chunk extensions are cut off: "1a;x=y" leaves "1a", which is 26 bytes.
                        size = size.substr(0, size.find(';'));
                        size = trim(size);
                        std::uint64_t n = 0;
                        // At most 15 hex digits keep n below 2^60, so the conversion cannot
                        // overflow.
                        if (size.empty() || size.size() > 15) return Step::Bad;
                        const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
                        // The number must use up the whole text. "0x10" stops at the x after
                        // reading 0 and is refused rather than taken for the last chunk.
                        if (ec != std::errc{} || end != size.data() + size.size()) return Step::Bad;
                        // Tested against the announced size, before any of the chunk is taken.
                        // With a limit of 100, chunks of 60 and 50 fail at the second size line,
                        // after 60 bytes have gone to the sink.
                        if (m_total + n > m_limit) return Step::TooLarge;
                        m_total += n;
                        m_left = n;
                        // A chunk of size 0 is the last one; only trailers and an empty line
                        // follow it.
                        m_state = n == 0 ? State::Trailer : State::Data;
                    }
                    m_line.clear();
                    continue;
                }
                case State::Data: {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(m_left, in.size() - used));
                    if (n > 0 && !data(std::string_view(in).substr(used, n))) return Step::Bad;
                    used += n;
                    m_left -= n;
                    if (m_left == 0) m_state = State::DataEnd;
                    continue;
                }
            }
        }
        return Step::More;
    }

private:
    // A chunk runs through Size, Data and DataEnd and then back to Size; size 0 leads to Trailer
    // instead. Inside this class the name hides the connection's State.
    enum class State { Size, Data, DataEnd, Trailer };
    bool m_chunked = false;
    // What is still owed of the whole body, or of the current chunk when chunked.
    std::uint64_t m_left = 0;
    std::uint64_t m_limit = 0;
    // Sum of the chunk sizes announced so far; a body with a length does not use it.
    std::uint64_t m_total = 0;
    State m_state = State::Data;
    // The size line, chunk end or trailer read so far, without its LF.
    std::string m_line;
    int m_trailers = 0;
};

// --- the workers ------------------------------------------------------------------

class Workers {
public:
    // The threads start in the constructor's body, when all the members they use have been made.
    Workers(std::size_t n, std::size_t limit) : m_limit(limit) {
        for (std::size_t i = 0; i < n; ++i) m_threads.emplace_back([this] { work(); });
    }
    ~Workers() { stop(); }
    // Finishes what is queued (bounded by the stores' timeouts), then ends the threads.
    void stop() {
        {
            // Set under the mutex: otherwise a worker could test the condition, miss the change,
            // and go to sleep after the notification.
            std::lock_guard g(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        // stop() runs twice, once from run() and again from the destructor; joinable() makes the
        // second time do nothing.
        for (auto& t : m_threads)
            if (t.joinable()) t.join();
    }
    // false: the queue is full.
    bool submit(std::function<void()> task) {
        {
            std::lock_guard g(m_mutex);
            // Counts the tasks that wait, not those being run. The loops must not block, so a full
            // queue is reported and the caller answers 503 or closes.
            if (m_queue.size() >= m_limit) return false;
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
        return true;
    }

private:
    void work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                // An empty queue after the wait means that m_stop is set. Testing the queue and
                // not the flag is what lets queued tasks finish first.
                if (m_queue.empty()) return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            try {
                // Run without the lock, so that other workers and submit() can go on meanwhile.
                task();
            } catch (const std::exception& e) {
                // Out of memory and the like; the tasks below answer 500 themselves.
                std::fprintf(stderr, "vorel-host: a worker task failed: %s\n", e.what());
            }
        }
    }
    std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Connections per client address, shared by the loops.
class ClientCounts {
public:
    explicit ClientCounts(std::size_t per_client, std::size_t total) : m_per_client(per_client), m_total(total) {}
    // Counts a connection in, or returns false at either cap. Each success must be matched by one
    // give_back() with the same string. The total is tested first, so at the full total no map
    // entry is made for a newcomer.
    bool take(const std::string& client) {
        std::lock_guard g(m_mutex);
        if (m_all >= m_total) return false;
        auto& n = m_counts[client];
        if (n >= m_per_client) return false;
        ++n;
        ++m_all;
        return true;
    }
    void give_back(const std::string& client) {
        std::lock_guard g(m_mutex);
        auto it = m_counts.find(client);
        if (it == m_counts.end()) return;
        --m_all;
        // Entries that reach zero are removed, so the map does not grow with every address ever
        // seen.
        if (--it->second == 0) m_counts.erase(it);
    }

private:
    std::size_t m_per_client;
    std::size_t m_total;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::size_t> m_counts;
    std::size_t m_all = 0;
};

// --- connections --------------------------------------------------------------------

constexpr std::size_t kReadChunk = 64 * 1024;
// The most one worker task reads from a source, and so the most of it a connection keeps in memory
// at a time.
constexpr std::size_t kSourcePiece = 256 * 1024;
// Lingering ends at whichever comes first, these bytes or the seconds below.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr double kLingerSeconds = 2;

// Working is the one state that scan_deadlines skips, since the time spent there is the host's and
// not the client's. Whatever puts a connection into it must therefore bring it out again.
enum class State {
    Handshake,  // TLS
    Head,       // waiting for or reading a request head
    Working,    // a worker has the request
    Body,       // reading an accepted body into its sink
    Discard,    // reading a refused body of known length, to stay in step
    Writing,    // sending an answer
    Lingering,  // answered and shut down for writing; reading whatever still comes
};

// Everything about one connection. It is owned by its loop's map and touched on that loop's thread
// alone, so it needs no lock.
struct Conn {
    // Not reused within a loop, so a late event or worker result for a closed connection finds
    // nothing instead of a stranger.
    std::uint64_t id = 0;
    Fd fd;
    Ssl ssl;  // declared after fd: freed before the socket closes
    std::string client;
    std::string counted;  // what the per-client cap counts (an address, or an IPv6 /64)
    State state = State::Head;
    // When scan_deadlines closes the connection. Its meaning changes with the state: handshake,
    // idle wait, head, transfer or linger.
    Clock::time_point deadline;
    // What the transfer deadlines are counted from; set anew for each head, body and answer.
    Clock::time_point phase_start;
    std::uint64_t phase_bytes = 0;
    // Whether the deadline is already the one for a head rather than the longer-lived wait between
    // requests.
    bool head_started = false;
    bool first_request = true;

    std::string in;  // bytes read and not yet used
    std::size_t used = 0;

    Request req;
    Clock::time_point req_start;
    BodyReader body;
    // Shared, because a worker's finish() can still be running after the connection has closed.
    std::shared_ptr<BodySink> sink;
    // The sink turned bytes down; later ones are swallowed and the body is cut short.
    bool sink_failed = false;
    std::optional<Response> pending;  // the answer waiting for a discarded body
    bool expect_continue = false;

    // The answer being written.
    Response res;
    std::string out;  // head and small parts
    std::size_t out_at = 0;
    std::size_t part = 0;      // index into res.body after the parts folded into `out`
    std::uint64_t part_at = 0;  // bytes of that part already sent
    std::string piece;          // a piece read from a source
    std::size_t piece_at = 0;
    // A worker is reading the next piece. It keeps events that arrive meanwhile from asking for a
    // second one.
    bool piece_wanted = false;
    // Bytes of this answer written so far, head included; the answer's deadline grows with it.
    std::uint64_t sent = 0;
    bool close_after = false;
    bool head_only = false;
    std::uint64_t lingered = 0;
};

class Front;

class Loop {
public:
    Loop(Front& front, std::size_t index);
    ~Loop();
    void start() { m_thread = std::thread([this] { run(); }); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Runs `fn` on the loop's thread; callable from any thread. The function is queued before the
    // eventfd is written, so the loop finds it when it wakes.
    void post(std::function<void()> fn) {
        {
            std::lock_guard g(m_posted_mutex);
            m_posted.push_back(std::move(fn));
        }
        const std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
    }
    // Wakes the loop with nothing to run, so that it sees a changed shutdown flag at once and not
    // at its next timeout.
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
    }

private:
    void run();
    void accept_all();
    void scan_deadlines();
    void drive(Conn& c);
    void close_conn(Conn& c);
    bool handshake(Conn& c);
    // Reads into c.in; returns false when the connection ended or failed.
    enum class Io { Ok, Again, Closed };
    // Again means that epoll will report when to go on. On Closed the connection still exists, and
    // the caller has to call close_conn.
    Io read_some(Conn& c);
    Io write_some(Conn& c, const char* data, std::size_t n, std::size_t& done, bool more);
    void begin_head(Conn& c);
    bool on_head(Conn& c);
    void dispatch(Conn& c);
    void start_answer(Conn& c, Response res);
    void accepted(Conn& c, Accepted a);
    bool on_body(Conn& c);
    void linger(Conn& c);
    void refuse(Conn& c, int status, bool close = true);
    bool write_answer(Conn& c);  // false: closed
    void answered(Conn& c);
    void start_linger(Conn& c);
    // The test for whether a connection is still there. After a call that may close it, a Conn&
    // must not be used until this has found its id.
    Conn* find(std::uint64_t id) {
        auto it = m_conns.find(id);
        return it == m_conns.end() ? nullptr : it->second.get();
    }

    Front& m_front;
    std::size_t m_index;
    Fd m_epoll;
    Fd m_wake;
    std::thread m_thread;
    std::mutex m_posted_mutex;
    std::vector<std::function<void()>> m_posted;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> m_conns;
    // One read buffer for all of the loop's connections, which works because they are read one at
    // a time on one thread.
    std::vector<char> m_scratch = std::vector<char>(kReadChunk);
    // Starts above 0 and 1, which mark the listener and the wake descriptor in the epoll data.
    std::uint64_t m_next_id = 16;
    bool m_listening = true;
    // The listener is out of the epoll set until m_accept_resume because descriptors or memory ran
    // out.
    bool m_accept_paused = false;
    Clock::time_point m_accept_resume;
    std::string m_date;
    std::time_t m_date_at = 0;
    Clock::time_point m_last_scan = Clock::now();
};

// What the loops and workers share. It keeps references to the settings and callbacks, so both
// must outlive it, and it must itself outlive the loops.
class Front {
public:
    Front(const Settings& s, Tls* tls, const Callbacks& cb, int listen_fd)
        : settings(s),
          tls(tls),
          callbacks(cb),
          listen_fd(listen_fd),
          workers(s.workers, s.queue_limit),
          clients(s.max_per_client, connection_budget(s.max_connections)) {}

    // Never more connections than descriptors, less an eighth for the image
    // cache and some for storage.
    static std::size_t connection_budget(std::size_t wanted) {
        rlimit nofile{};
        if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return wanted;
        const std::size_t all = static_cast<std::size_t>(nofile.rlim_cur);
        // With 1024 descriptors this is 1024 - 128 - 128 = 768. Up to 512 it is simply half, since
        // taking off a fixed 128 would leave a small limit with too little.
        const std::size_t usable = all > 512 ? all - all / 8 - 128 : all / 2;
        return std::min(wanted, usable);
    }

    const Settings& settings;
    Tls* tls;
    const Callbacks& callbacks;
    int listen_fd;
    Workers workers;
    ClientCounts clients;
    // Once set, no new connections or requests are taken, but answers in progress go on.
    std::atomic<bool> draining{false};
    std::atomic<bool> closing{false};  // the drain time is over
    // Written and read by the waiter thread alone, so it needs no atomic.
    Clock::time_point drain_deadline;
};

Loop::Loop(Front& front, std::size_t index) : m_front(front), m_index(index) {
    m_epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
    m_wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 1;
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &ev);
    // Every loop has the same listener in its own epoll set; EPOLLEXCLUSIVE keeps one new
    // connection from waking them all. It is level-triggered, so connections still in the queue
    // are reported again.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = 0;
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_front.listen_fd, &ev);
}

// Gives back the counts of connections still held, which is why the Front must still exist here.
Loop::~Loop() {
    for (auto& [id, c] : m_conns) m_front.clients.give_back(c->counted);
}

void Loop::run() {
    std::vector<epoll_event> events(256);
    while (true) {
        // The timeout of 100 ms keeps the deadlines and flags checked when nothing happens. An
        // interrupted wait returns -1, and the event loop below is then skipped.
        const int n = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == 0) {
                if (m_listening) accept_all();
            } else if (id == 1) {
                // Reading sets the eventfd's counter back to zero; left as it is, every wait would
                // return at once.
                std::uint64_t count;
                (void)!::read(m_wake.get(), &count, sizeof count);
            } else if (Conn* c = find(id)) {
                // Found by id because an earlier event of the same batch may have closed this
                // connection.
                drive(*c);
            }
        }
        // Swapped out so that the functions run without the lock. One that posts again, as drive()
        // does, lands in the new list and runs in the next pass, after other connections' events.
        std::vector<std::function<void()>> posted;
        {
            std::lock_guard g(m_posted_mutex);
            posted.swap(m_posted);
        }
        for (auto& fn : posted) fn();

        if (m_front.draining && m_listening) {
            // Makes this block run once per loop. A paused listener is already out of the epoll
            // set, hence the test below.
            m_listening = false;
            if (!m_accept_paused) ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_front.listen_fd, nullptr);
            // Connections waiting for a request, or in the middle of a head, go now.
            std::vector<Conn*> idle;
            // Collected first and closed afterwards, because close_conn erases from the map being
            // walked.
            for (auto& [cid, c] : m_conns)
                if (c->state == State::Head || c->state == State::Handshake) idle.push_back(c.get());
            for (Conn* c : idle) close_conn(*c);
        }
        if (m_front.closing) {
            std::vector<Conn*> all;
            for (auto& [cid, c] : m_conns) all.push_back(c.get());
            // Workers may still be busy for some of these; their results will find no connection
            // and be dropped.
            for (Conn* c : all) close_conn(*c);
        }
        if (Clock::now() - m_last_scan > std::chrono::milliseconds(100)) scan_deadlines();
        if (m_accept_paused && m_listening && Clock::now() >= m_accept_resume) {
            m_accept_paused = false;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.u64 = 0;
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_front.listen_fd, &ev);
        }
        // While draining, the loop lives until its last connection has gone.
        if (m_front.draining && m_conns.empty()) return;
    }
}

// Accepts until the queue is empty or an error comes. Returning early loses nothing, as the
// listener is level-triggered.
void Loop::accept_all() {
    while (true) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        Fd fd(::accept4(m_front.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening for a moment rather than spin.
                ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_front.listen_fd, nullptr);
                m_accept_paused = true;
                m_accept_resume = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        char text[INET6_ADDRSTRLEN] = "";
        std::string counted;
        if (addr.ss_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
            counted = text;
        } else if (addr.ss_family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
            // A v4-mapped address counts as itself; any other v6 client by its /64,
            // which one host usually has whole.
            if (IN6_IS_ADDR_V4MAPPED(&a)) {
                counted = text;
            } else {
                in6_addr prefix = a;
                // Clears the lower 64 bits, so all the addresses of one /64 give the same text and
                // share one count.
                std::memset(prefix.s6_addr + 8, 0, 8);
                char p[INET6_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET6, &prefix, p, sizeof p);
                counted = std::string(p) + "/64";
            }
        }
        std::string client = text;
        if (!m_front.clients.take(counted)) {
            // Over the per-client or total cap: closed before anything is held for it.
            continue;
        }
        // Sends small writes at once; where pieces should share a packet, write_some asks for that
        // with MSG_MORE.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->id = m_next_id++;
        c->fd = std::move(fd);
        c->client = std::move(client);
        c->counted = std::move(counted);
        c->phase_start = Clock::now();
        if (m_front.tls) {
            c->ssl.reset(SSL_new(m_front.tls->ctx));
            // SSL_set_fd does not take the socket over, so closing it remains the Fd's task.
            SSL_set_fd(c->ssl.get(), c->fd.get());
            SSL_set_accept_state(c->ssl.get());
            c->state = State::Handshake;
            c->deadline = c->phase_start +
                          std::chrono::milliseconds(static_cast<long>(m_front.settings.tls_handshake_seconds * 1000));
        } else {
            begin_head(*c);
            // The first request's head is due from the connection's start.
            c->head_started = true;
            c->deadline = c->phase_start +
                          std::chrono::milliseconds(static_cast<long>(m_front.settings.head_seconds * 1000));
        }
        epoll_event ev{};
        // Set once and not changed again. Being edge-triggered, it reports only new readiness, so
        // every step must read or write until Again before it waits; stopping earlier could leave
        // the connection without a further event.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c->id;
        // Taken before the move. The map holds pointers, so the Conn keeps its address when the
        // map grows.
        Conn* raw = c.get();
        m_conns.emplace(c->id, std::move(c));
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, raw->fd.get(), &ev) != 0) {
            close_conn(*raw);
            continue;
        }
        // Tried right away, since the client's first bytes may already be here.
        drive(*raw);
    }
}

// Destroys `c`, so callers must not touch it afterwards and copy the id beforehand if they need
// it. The count is given back first because its key lives inside the connection.
void Loop::close_conn(Conn& c) {
    m_front.clients.give_back(c.counted);
    // Closing the socket also takes it out of the epoll set.
    m_conns.erase(c.id);
}

// Runs about every 100 ms, so a connection can outlive its deadline by a little.
void Loop::scan_deadlines() {
    const auto now = Clock::now();
    m_last_scan = now;
    std::vector<Conn*> late;
    for (auto& [id, c] : m_conns)
        if (c->state != State::Working && now > c->deadline) late.push_back(c.get());
    for (Conn* c : late) close_conn(*c);
}

Loop::Io Loop::read_some(Conn& c) {
    // Into the loop's buffer, then only what came is kept: an idle or slow
    // connection holds a few bytes, not a read buffer.
    char* buf = m_scratch.data();
    ssize_t n;
    if (c.ssl) {
        // SSL_get_error also looks at the thread's error queue. An entry left by another
        // connection would make a plain "try again" look like a failure.
        ERR_clear_error();
        const int r = SSL_read(c.ssl.get(), buf, static_cast<int>(m_scratch.size()));
        if (r <= 0) {
            const int e = SSL_get_error(c.ssl.get(), r);
            // TLS may need to write in order to read, and the reverse. Both are treated alike
            // because the epoll registration covers both directions.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::Again;
            return Io::Closed;
        }
        n = r;
    } else {
        n = ::recv(c.fd.get(), buf, m_scratch.size(), 0);
        // 0 is the client's end of stream, which counts as closed just like an error.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Io::Again;
            return Io::Closed;
        }
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    return Io::Ok;
}

// `done` is the caller's cursor: it is raised by what has gone out even when the result is Again,
// so the next call goes on from there.
Loop::Io Loop::write_some(Conn& c, const char* data, std::size_t n, std::size_t& done, bool more) {
    while (done < n) {
        ssize_t w;
        if (c.ssl) {
            ERR_clear_error();
            // The cap of 1 MiB keeps the length within an int.
            const int r = SSL_write(c.ssl.get(), data + done,
                                    static_cast<int>(std::min<std::size_t>(n - done, 1 << 20)));
            if (r <= 0) {
                const int e = SSL_get_error(c.ssl.get(), r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::Again;
                return Io::Closed;
            }
            w = r;
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE. MSG_MORE holds back a partly filled packet for the bytes that follow.
            w = ::send(c.fd.get(), data + done, n - done, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (w < 0) {
                if (errno == EAGAIN || errno == EINTR) return Io::Again;
                return Io::Closed;
            }
        }
        done += static_cast<std::size_t>(w);
        c.sent += static_cast<std::uint64_t>(w);
    }
    return Io::Ok;
}

// True once the connection has moved on to reading a head. False means either that it waits for
// the client or that it has been closed.
bool Loop::handshake(Conn& c) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl.get());
    if (r == 1) {
        // This also sets phase_start to now, and the deadline below is counted from that.
        begin_head(c);
        c.head_started = true;
        // The head is due within head_seconds of the connection's start.
        c.deadline = c.phase_start + std::chrono::milliseconds(static_cast<long>(m_front.settings.head_seconds * 1000));
        return true;
    }
    const int e = SSL_get_error(c.ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
    close_conn(c);
    return false;
}

// Readies the connection for another request. `in` is left alone because it may already hold the
// next, pipelined one. The deadline is the idle one until on_head sees a first byte.
void Loop::begin_head(Conn& c) {
    c.state = State::Head;
    c.head_started = false;
    c.req = Request{};
    c.sink.reset();
    c.sink_failed = false;
    c.pending.reset();
    c.expect_continue = false;
    c.phase_start = Clock::now();
    c.deadline = c.phase_start + std::chrono::milliseconds(static_cast<long>(m_front.settings.idle_seconds * 1000));
}

// The client gets a fixed text; the exception's own words go to stderr.
Response failed_answer() {
    Response r;
    r.set_text(500, "The host could not handle the request.", "text/plain; charset=utf-8");
    r.close = true;
    return r;
}

// Turns an exception into a 500. Without it the task would end with nothing posted, and the
// connection would stay in Working, which has no deadline.
template <class Fn>
Response guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorel-host: %s\n", e.what());
        return failed_answer();
    }
}

// The time allowed for moving `bytes`, counted from the phase's start. With a grace of 10 s and a
// minimum of 1000 bytes per second, 50000 bytes give 10 + 50 = 60 s.
std::chrono::milliseconds rate_allowance(const Settings& s, std::uint64_t bytes) {
    return std::chrono::milliseconds(
        static_cast<long>((s.transfer_grace_seconds + static_cast<double>(bytes) / s.min_rate_bytes) * 1000));
}

// Runs one step after another for as long as each returns true. The id is copied first, because a
// step may destroy `c`.
void Loop::drive(Conn& c) {
    const std::uint64_t id = c.id;
    for (int round = 0; round < 32; ++round) {
        bool again = false;
        switch (c.state) {
            case State::Handshake: again = handshake(c); break;
            case State::Head: again = on_head(c); break;
            // An event now can be ignored: whatever ends this state calls drive() again, and that
            // reads or writes until Again.
            case State::Working: return;
            case State::Body:
            case State::Discard: again = on_body(c); break;
            case State::Writing:
                again = write_answer(c);
                // The answer's time grows with what has been sent, not with what
                // is still to send: a client that reads nothing is cut after the grace.
                if (!again && find(id) && c.state == State::Writing)
                    c.deadline = c.phase_start + rate_allowance(m_front.settings, c.sent);
                break;
            case State::Lingering: linger(c); return;
        }
        if (!again || !find(id)) return;
    }
    // More to do (pipelined requests): after the other connections had their turn.
    post([this, id] {
        if (Conn* c = find(id)) drive(*c);
    });
}

void Loop::linger(Conn& c) {
    while (true) {
        // Emptied before each read, so that the size afterwards is what this read brought.
        c.in.clear();
        const Io r = read_some(c);
        if (r == Io::Closed) return close_conn(c);
        if (r == Io::Again) return;
        c.lingered += c.in.size();
        if (c.lingered > kLingerBytes) return close_conn(c);
    }
}

// True when an answer has been set up and can be written. False when the body needs more input, a
// worker has taken over, or the connection is closed.
bool Loop::on_body(Conn& c) {
    const Settings& s = m_front.settings;
    while (true) {
        // What came along with the head is used before anything is read from the socket, and an
        // empty body finishes without a read.
        if (c.used < c.in.size() || c.body.nothing_left()) {
            const std::size_t before = c.used;
            const bool discard = c.state == State::Discard;
            const auto step = c.body.feed(c.in, c.used, [&](std::string_view bytes) {
                // Refused and failed bodies are still walked through, so that the end is found.
                // Returning true even on a failure keeps Bad for framing errors alone.
                if (discard || c.sink_failed) return true;
                if (!c.sink->append(bytes)) c.sink_failed = true;
                return true;
            });
            c.phase_bytes += c.used - before;
            c.in.erase(0, c.used);
            c.used = 0;
            // clear() would keep the memory; swapping with an empty string gives it back between
            // reads.
            if (c.in.empty() && c.in.capacity() > 4096) std::string().swap(c.in);
            // Counted from the body's start with all its bytes so far, so a client must keep up
            // the minimum rate on average and a trickle is cut off.
            c.deadline = c.phase_start + rate_allowance(s, c.phase_bytes);
            if (step == BodyReader::Step::Bad) {
                refuse(c, 400);
                return true;
            }
            if (step == BodyReader::Step::TooLarge) {
                c.sink.reset();
                refuse(c, 413);
                return true;
            }
            if (step == BodyReader::Step::Done || c.sink_failed) {
                // The sink gave up before the end, so the rest of the body is unread and the
                // connection cannot be used again. finish() is still asked for the answer.
                const bool cut = step != BodyReader::Step::Done;
                if (c.state == State::Discard) {
                    // Left before the answer starts, because start_answer closes a connection
                    // found in Discard; here the body has been read to its end and the connection
                    // can stay.
                    c.state = State::Working;
                    Response r = std::move(*c.pending);
                    c.pending.reset();
                    start_answer(c, std::move(r));
                    return true;
                }
                c.state = State::Working;
                std::shared_ptr<BodySink> sink = std::move(c.sink);
                Loop* self = this;
                const std::uint64_t id = c.id;
                if (!m_front.workers.submit([self, id, sink, cut] {
                        Response r = guarded([&] { return sink->finish(); });
                        if (cut) r.close = true;
                        // Back on the loop's thread, where the connection may be touched if it is
                        // still there.
                        self->post([self, id, r = std::move(r)]() mutable {
                            if (Conn* c = self->find(id)) {
                                self->start_answer(*c, std::move(r));
                                self->drive(*c);
                            }
                        });
                    })) {
                    refuse(c, 503);
                    return true;
                }
                return false;
            }
        }
        const Io r = read_some(c);
        if (r == Io::Closed) {
            close_conn(c);
            return false;
        }
        if (r == Io::Again) return false;
    }
}

// True when a request has been answered or handed on, false when it waits for more or has closed
// the connection.
bool Loop::on_head(Conn& c) {
    const Settings& s = m_front.settings;
    while (true) {
        // Blank lines before a request are allowed (RFC 9112 2.2).
        while (c.used + 1 < c.in.size() && c.in[c.used] == '\r' && c.in[c.used + 1] == '\n') c.used += 2;
        if (c.used > 0) {
            c.in.erase(0, c.used);
            c.used = 0;
        }
        // The first byte of a later request ends the idle wait and starts the time for the head.
        // Further bytes do not extend it.
        if (!c.in.empty() && !c.head_started) {
            c.head_started = true;
            c.deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(s.head_seconds * 1000));
        }
        const auto line_end = c.in.find("\r\n");
        // Tests what has come so far even without a line end, so an overlong line is refused
        // before it is complete.
        if ((line_end == std::string::npos ? c.in.size() : line_end) > s.max_request_line) {
            refuse(c, 414);
            return true;
        }
        const auto end = c.in.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (end + 4 > s.max_head_bytes) {
                refuse(c, 431);
                return true;
            }
            if (m_front.draining) {
                close_conn(c);
                return false;
            }
            c.req = Request{};
            c.req.remote = c.client;
            c.req_start = Clock::now();
            const auto error = parse_head(std::string_view(c.in).substr(0, end + 4), s, c.req);
            // Erased only after parsing, as the view points into it; the request holds copies.
            // What remains is the body's start or the next request.
            c.in.erase(0, end + 4);
            if (error) {
                refuse(c, error->status);
                return true;
            }
            dispatch(c);
            return true;
        }
        // That much has come and the head has still not ended.
        if (c.in.size() >= s.max_head_bytes) {
            refuse(c, 431);
            return true;
        }
        const Io r = read_some(c);
        if (r == Io::Closed) {
            close_conn(c);
            return false;
        }
        if (r == Io::Again) return false;
    }
}

// Calls the route on the loop's thread, so the callback must not block. Its plan is an answer at
// once, work for a worker, or the acceptance of a body.
void Loop::dispatch(Conn& c) {
    const Settings& s = m_front.settings;
    Plan plan = m_front.callbacks.route(c.req);
    const std::uint64_t id = c.id;
    // The method tells start_answer to send the head alone, with the length the body would have
    // had.
    c.head_only = c.req.method == "HEAD";
    if (!plan.accept_body && c.req.has_body()) {
        // A route that takes no body: refused unread, and the connection ends.
        Response r;
        r.set_text(413, "This request takes no body.", "text/plain; charset=utf-8");
        r.close = true;
        return start_answer(c, std::move(r));
    }
    if (plan.answer) return start_answer(c, std::move(*plan.answer));
    // A known length is refused before a worker is bothered; a chunked body meets the same limit
    // in BodyReader.
    if (plan.accept_body && !c.req.chunked && c.req.content_length > s.max_body_bytes) return refuse(c, 413);
    // Keeps drive() off the connection until a result is posted. If the queue is full, refuse()
    // takes it on to Writing.
    c.state = State::Working;
    Loop* self = this;
    if (plan.work) {
        if (!m_front.workers.submit([self, id, work = std::move(plan.work)] {
                Response r = guarded(work);
                self->post([self, id, r = std::move(r)]() mutable {
                    if (Conn* c = self->find(id)) {
                        self->start_answer(*c, std::move(r));
                        self->drive(*c);
                    }
                });
            }))
            refuse(c, 503);
        return;
    }
    // Kept for later: the go-ahead is sent only after the body has been accepted.
    c.expect_continue = iequals(c.req.header_or("expect"), "100-continue");
    if (!m_front.workers.submit([self, id, accept = std::move(plan.accept_body)] {
            Accepted a = Response{};
            try {
                a = accept();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vorel-host: %s\n", e.what());
                a = failed_answer();
            }
            self->post([self, id, a = std::move(a)]() mutable {
                if (Conn* c = self->find(id)) {
                    self->accepted(*c, std::move(a));
                    // accepted() may have closed the connection, so the id is looked up again
                    // before going on.
                    if (self->find(id)) self->drive(*c);
                }
            });
        }))
        refuse(c, 503);
}

// Takes the decision on a body: reads it into the sink, reads and drops it, or answers at once. A
// client that waits for "100 Continue" may not send a refused body at all, so nothing is waited
// for then.
void Loop::accepted(Conn& c, Accepted a) {
    const Settings& s = m_front.settings;
    if (auto* refusal = std::get_if<Response>(&a)) {
        // A refused body of a known, bounded length is read and dropped, so
        // that the connection stays in step; any other ends the connection.
        if (!c.req.chunked && c.req.content_length > 0 && c.req.content_length <= s.max_body_bytes &&
            !c.expect_continue) {
            c.pending = std::move(*refusal);
            c.state = State::Discard;
        } else {
            if (c.req.has_body()) refusal->close = true;
            return start_answer(c, std::move(*refusal));
        }
    } else {
        // The loop hands the sink its bytes from here on, until finish() is run by a worker.
        c.sink = std::move(std::get<std::shared_ptr<BodySink>>(a));
        c.state = State::Body;
    }
    c.body.start(c.req, s.max_body_bytes);
    c.phase_start = Clock::now();
    c.phase_bytes = 0;
    c.deadline = c.phase_start + rate_allowance(s, 0);
    if (c.expect_continue && c.state == State::Body) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::size_t done = 0;
        // Small enough for any socket buffer; a client that cannot take it is gone.
        if (write_some(c, kContinue.data(), kContinue.size(), done, false) != Io::Ok) return close_conn(c);
    }
}

// Answers with a status and the text the callbacks have for it. Closing is the default because
// after most refusals the rest of the input is not known to start with a request.
void Loop::refuse(Conn& c, int status, bool close) {
    Response r;
    r.set_text(status, m_front.callbacks.text_for(status), "text/plain; charset=utf-8");
    if (status == 503) r.set_header("Retry-After", "1");
    r.close = close;
    start_answer(c, std::move(r));
}

// Writes the head into `out`, folds in what is small and puts the connection into Writing. Nothing
// is sent yet; write_answer does that, so the caller must see to it that drive() goes on.
void Loop::start_answer(Conn& c, Response res) {
    const Settings& s = m_front.settings;
    if (c.state == State::Body || c.state == State::Discard) {
        // Answered before the body was all read: nothing more is parsed here.
        res.close = true;
    }
    c.sink.reset();
    // HTTP/1.1 connections stay open unless the client says "close"; HTTP/1.0 ones close unless it
    // says "keep-alive".
    const bool keep_alive_asked =
        c.req.minor >= 1 ? !iequals(c.req.header_or("connection"), "close")
                         : iequals(c.req.header_or("connection"), "keep-alive");
    // An empty method means that the request line could not be read, so where the next request
    // begins is unknown.
    c.close_after = res.close || !keep_alive_asked || m_front.draining || c.req.method.empty();
    const std::uint64_t length = res.body_length();
    std::string& out = c.out;
    out.clear();
    out.reserve(512);
    out += c.req.minor == 0 && !c.req.method.empty() ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += reason(res.status);
    out += "\r\n";
    const std::time_t now = std::time(nullptr);
    if (now != m_date_at) {
        m_date = http_date_now();
        m_date_at = now;
    }
    out += "Date: " + m_date + "\r\n";
    for (const Header& h : res.headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    // Neither of these statuses carries a body, and body parts are dropped below.
    if (res.status != 304 && res.status != 204) {
        out += "Content-Length: ";
        out += std::to_string(length);
        out += "\r\n";
    }
    if (c.close_after)
        out += "Connection: close\r\n";
    else if (c.req.minor == 0)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    c.res = std::move(res);
    c.part = 0;
    c.part_at = 0;
    c.piece.clear();
    c.piece_at = 0;
    c.piece_wanted = false;
    // Only after Content-Length has been written, so that the answer to HEAD states the full
    // length.
    if (c.head_only || c.res.status == 304 || c.res.status == 204) c.res.body.clear();
    // Small text parts and small blob parts go out with the head, in one write.
    while (c.part < c.res.body.size()) {
        BodyPart& p = c.res.body[c.part];
        // Folding stops at the first part that does not qualify, since the parts must go out in
        // order. `part` then names the first one not in `out`.
        if (p.source) break;
        if (p.blob) {
            if (p.length > 16 * 1024) break;
            const std::string_view all = p.blob->bytes();
            if (all.size() < p.offset + p.length) break;  // not mappable: sent from its file below
            out.append(all.data() + p.offset, p.length);
        } else {
            out += p.text;
        }
        ++c.part;
    }
    c.out_at = 0;
    c.sent = 0;
    c.state = State::Writing;
    c.phase_start = Clock::now();
    c.deadline = c.phase_start + rate_allowance(s, 0);
}

// Sends `out` first and then the remaining parts in order. True when the answer is out and the
// connection lives on; false when it waits for the socket or a worker, or has been closed. All
// progress is kept in the connection, so the next call resumes in the middle.
bool Loop::write_answer(Conn& c) {
    const std::uint64_t id = c.id;
    while (true) {
        if (c.out_at < c.out.size()) {
            // Lets the end of the head share a packet with the start of the part that follows.
            const bool more = c.part < c.res.body.size();
            const Io r = write_some(c, c.out.data(), c.out.size(), c.out_at, more);
            if (r == Io::Closed) {
                close_conn(c);
                return false;
            }
            if (r == Io::Again) return false;
            c.out.clear();
            c.out_at = 0;
            continue;
        }
        if (c.part >= c.res.body.size()) break;
        BodyPart& p = c.res.body[c.part];
        if (!p.blob && !p.source) {
            // Sent by the next round through the branch above. The part's length stays behind, so
            // the total reported in answered() is still right.
            c.out = std::move(p.text);
            ++c.part;
            continue;
        }
        if (p.blob) {
            const int fd = p.blob->fd();
            // sendfile copies from file to socket inside the kernel; here TLS has to encrypt the
            // bytes first and so takes the other way.
            if (fd >= 0 && !c.ssl) {
                while (c.part_at < p.length) {
                    // With an explicit offset the file's own position is neither used nor moved,
                    // so part_at alone says where to go on.
                    off_t off = static_cast<off_t>(p.offset + c.part_at);
                    const ssize_t n = ::sendfile(
                        c.fd.get(), fd, &off,
                        static_cast<std::size_t>(std::min<std::uint64_t>(p.length - c.part_at, 1 << 20)));
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
                    // 0 means that the file ends before the promised length.
                    if (n <= 0) {
                        close_conn(c);
                        return false;
                    }
                    c.part_at += static_cast<std::uint64_t>(n);
                    c.sent += static_cast<std::uint64_t>(n);
                }
            } else {
                const std::string_view all = p.blob->bytes();
                if (all.size() < p.offset + p.length) {
                    close_conn(c);  // the length is promised and the bytes cannot be had
                    return false;
                }
                while (c.part_at < p.length) {
                    std::size_t done = 0;
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(p.length - c.part_at, 256 * 1024));
                    const Io r = write_some(c, all.data() + p.offset + c.part_at, n, done, false);
                    // Added before the result is looked at, because bytes may have gone out before
                    // an Again.
                    c.part_at += done;
                    if (r == Io::Closed) {
                        close_conn(c);
                        return false;
                    }
                    if (r == Io::Again) return false;
                }
            }
            ++c.part;
            c.part_at = 0;
            continue;
        }
        // A source: one piece at a time, read by a worker.
        if (c.piece_at < c.piece.size()) {
            std::size_t done = c.piece_at;
            const Io r = write_some(c, c.piece.data(), c.piece.size(), done, false);
            // `done` began at piece_at, so the difference is what this call sent.
            c.part_at += done - c.piece_at;
            c.piece_at = done;
            if (r == Io::Closed) {
                close_conn(c);
                return false;
            }
            if (r == Io::Again) return false;
            continue;
        }
        // part_at counts sent bytes, so the part is finished only when its last piece has gone
        // out.
        if (c.part_at >= p.length) {
            c.piece.clear();
            c.piece_at = 0;
            ++c.part;
            c.part_at = 0;
            continue;
        }
        if (c.piece_wanted) return false;
        c.piece_wanted = true;
        c.piece.clear();
        c.piece_at = 0;
        Loop* self = this;
        const std::uint64_t offset = p.offset + c.part_at;
        // A part of 600 KiB is read as 256, 256 and 88 KiB.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - c.part_at, kSourcePiece));
        // A copy of the pointer keeps the source alive for the read even if the connection closes
        // meanwhile.
        std::shared_ptr<ByteSource> source = p.source;
        const bool queued = m_front.workers.submit([self, id, source, offset, n] {
            Result<std::string> got = fail("reading failed");
            try {
                got = source->read(offset, n);
            } catch (const std::exception& e) {
                got = fail(e.what());
            }
            self->post([self, id, got = std::move(got), n]() mutable {
                Conn* c = self->find(id);
                if (!c) return;
                c->piece_wanted = false;
                // A short read counts as a failure too: with fewer bytes the client would wait for
                // the rest, or take the next answer for it.
                if (!got || got->size() != n) {
                    if (!got) std::fprintf(stderr, "vorel-host: reading an image: %s\n", got.error().c_str());
                    return self->close_conn(*c);  // the length is promised: nothing else to do
                }
                c->piece = std::move(*got);
                c->piece_at = 0;
                self->drive(*c);
            });
        });
        // The head with its length may already be out, so a 503 is no longer possible.
        if (!queued) close_conn(c);
        return false;
    }
    answered(c);
    return find(id) != nullptr;
}

// Reports the request, frees what the answer held and starts either the next head or the
// lingering. A request whose line could not be read is not reported.
void Loop::answered(Conn& c) {
    if (m_front.callbacks.finished && !c.req.method.empty())
        m_front.callbacks.finished(Finished{c.req, c.res, c.head_only ? 0 : c.res.body_length(),
                                            seconds_since(c.req_start)});
    // Lets go of blobs and sources now and not at the next request, which may be long in coming.
    c.res = Response{};
    c.out.clear();
    c.out.shrink_to_fit();
    c.piece.clear();
    c.piece.shrink_to_fit();
    if (c.close_after) return start_linger(c);
    c.first_request = false;
    begin_head(c);
    if (c.in.empty()) std::string().swap(c.in);
}

void Loop::start_linger(Conn& c) {
    // Shut down for writing, then read and drop what the client still sends
    // for a moment, so that our answer is not lost to a reset.
    if (c.ssl) {
        ERR_clear_error();
        // Sends the closing TLS message without waiting for the client's.
        SSL_shutdown(c.ssl.get());
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    c.in.clear();
    c.used = 0;
    c.state = State::Lingering;
    c.lingered = 0;
    c.deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(kLingerSeconds * 1000));
}

// Takes the first resolved address that can be both bound and listened on. On failure it returns
// an empty Fd and puts the reason in `error`.
Fd listen_on(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
        error = "cannot resolve " + host;
        return Fd();
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found(list, &::freeaddrinfo);
    for (addrinfo* a = found.get(); a; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        // Lets a restarted server bind its port while old connections on it are still in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), 4096) == 0) return fd;
    }
    error = std::strerror(errno);
    return Fd();
}

}  // namespace

// Serves until a stop signal and the drain that follows it are over, and blocks its caller that
// long. The settings, callbacks and TLS context must last until it returns. It fails only when it
// cannot listen.
Status run(const Settings& settings, const std::string& host, int port, Tls* tls, const Callbacks& callbacks,
           const std::function<void(int port)>& listening) {
    // Every held connection is a descriptor: take all the system allows.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    std::string error;
    const Fd listener = listen_on(host, port, error);
    const int fd = listener.get();
    if (!listener) return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + error);
    // Asks for the port actually bound; with port 0 the system picks one, and this is how the
    // caller learns it.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    const int actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // sigwait needs these signals to be blocked in all threads. That is not done here, so the
    // caller must have done it before. SIGUSR2 serves to release the waiter at the end.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR2);
    {
        // Made after the descriptor limit was raised, since connection_budget reads it, and
        // declared before the loops, so that it is destroyed after them.
        auto front = std::make_unique<Front>(settings, tls, callbacks, fd);
        std::vector<std::unique_ptr<Loop>> loops;
        for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.loops); ++i)
            loops.push_back(std::make_unique<Loop>(*front, i));
        // The socket already listens, so a client that connects on this call waits in the backlog
        // until the loops start.
        listening(actual);
        for (auto& l : loops) l->start();
        std::atomic<bool> finished{false};
        std::thread waiter([&] {
            int received = 0;
            sigwait(&stop_signals, &received);
            if (finished) return;
            // Set before `draining`, which starts the shutdown in the loops.
            front->drain_deadline =
                Clock::now() + std::chrono::milliseconds(static_cast<long>(settings.drain_seconds * 1000));
            front->draining = true;
            for (auto& l : loops) l->wake();
            // Past the drain time, whatever is left is closed.
            while (!finished && Clock::now() < front->drain_deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            front->closing = true;
            for (auto& l : loops) l->wake();
        });
        for (auto& l : loops) l->join();
        finished = true;
        // Releases the waiter should it still be in sigwait; the `finished` flag set above then
        // tells it to leave. The thread has not been joined yet, so its handle is still valid.
        pthread_kill(waiter.native_handle(), SIGUSR2);
        waiter.join();
        // Workers post their results to the loops: they end first.
        front->workers.stop();
        // Destroyed while the Front still exists, because ~Loop gives the remaining counts back to
        // it.
        loops.clear();
        // The workers finish what they hold (bounded by the stores' timeouts).
    }
    return {};
}

}  // namespace vorel::host::http
