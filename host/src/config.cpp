/*
 * Builds the host's settings from the defaults, then a file, then environment variables, so a
 * later source wins. Both sources hand their text to the same function, which checks one value and
 * stores it, so a setting obeys the same rules wherever it comes from. Conditions that span
 * several settings are tested once both sources are in. The first problem ends the load with a
 * message that names the file line, the variable or the setting at fault.
 */
#include "config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace vorel::host {
namespace {

// Returns a view into the caller's text, so that text must outlive it. Dropping '\r' lets files
// with CRLF line ends load like others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Parses the whole text or fails. from_chars stops at the first character that does not fit, so
// "12x" leaves end short of the text and is refused. A leading space or '+' is refused too, and so
// is a '-' when T is unsigned. A number too big for T comes back in ec, and one that fits T, such
// as 70000 for a port, is caught by the range.
template <class T>
Result<T> number(std::string_view key, std::string_view text, T lowest, T highest) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value < lowest ||
        value > highest)
        return fail(std::string(key) + " must be a whole number from " + std::to_string(lowest) + " to " +
                    std::to_string(highest) + ", not \"" + std::string(text) + "\"");
    return value;
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8080" gives
// "[::1]" and "8080", and the brackets then come off to leave "::1". The config is written only
// after both halves have passed.
Status apply_listen(HostConfig& c, std::string_view text) {
    // host:port, or [v6]:port
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail("listen must be ADDRESS:PORT, not \"" + std::string(text) + "\"");
    std::string_view address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    auto port = number<int>("the port in listen", text.substr(colon + 1), 0, 65535);
    if (!port) return std::move(port).take_error();
    if (address.empty()) return fail("listen must name an address, such as 127.0.0.1:8080");
    c.listen_host = std::string(address);
    c.listen_port = *port;
    return {};
}

// Checks one setting and stores it. A branch returns its error before it assigns, so a refused
// value leaves the config as it was. A name given twice is simply applied twice, and the later
// value stays.
Status apply(HostConfig& c, std::string_view key, std::string_view value) {
    if (key == "listen") return apply_listen(c, value);
    if (key == "public_base_url") {
        std::string base(value);
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (!base.empty() && base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0)
            return fail("public_base_url must start with http:// or https://");
        c.public_base_url = std::move(base);
        return {};
    }
    if (key == "data_dir") {
        if (value.empty()) return fail("data_dir must not be empty");
        c.data_dir = std::string(value);
        return {};
    }
    if (key == "max_upload_bytes") {
        auto n = number<std::uint64_t>(key, value, 1, std::uint64_t{1} << 40);
        if (!n) return std::move(n).take_error();
        c.max_upload_bytes = *n;
        return {};
    }
    if (key == "page_size") {
        auto n = number<std::size_t>(key, value, 1, 1000);
        if (!n) return std::move(n).take_error();
        c.page_size = *n;
        return {};
    }
    if (key == "threads") {
        auto n = number<std::size_t>(key, value, 1, 1024);
        if (!n) return std::move(n).take_error();
        c.threads = *n;
        return {};
    }
    if (key == "loops" || key == "queue_limit" || key == "max_connections" ||
        key == "max_connections_per_client") {
        // The names in this branch share one range, apart from the lower ceiling for loops. The
        // last arm of the choice below takes whatever the others did not match, so a name added to
        // the condition needs its own arm, or its value lands in max_connections_per_client.
        auto n = number<std::size_t>(key, value, 1, key == "loops" ? 64 : 1000000);
        if (!n) return std::move(n).take_error();
        (key == "loops" ? c.loops : key == "queue_limit" ? c.queue_limit
                                 : key == "max_connections" ? c.max_connections
                                                            : c.max_connections_per_client) = *n;
        return {};
    }
    if (key == "request_head_seconds" || key == "keepalive_seconds" || key == "tls_handshake_seconds" ||
        key == "drain_seconds" || key == "store_timeout_seconds" || key == "transfer_grace_seconds") {
        // Whole seconds from 1 to 3600, so none of these limits can be set to zero; the fields are
        // doubles, hence the cast. Here too the last arm, store_timeout_seconds, takes any name
        // without an arm of its own.
        auto n = number<std::uint64_t>(key, value, 1, 3600);
        if (!n) return std::move(n).take_error();
        (key == "request_head_seconds" ? c.request_head_seconds
         : key == "keepalive_seconds"   ? c.keepalive_seconds
         : key == "tls_handshake_seconds" ? c.tls_handshake_seconds
         : key == "drain_seconds"        ? c.drain_seconds
         : key == "transfer_grace_seconds" ? c.transfer_grace_seconds
                                         : c.store_timeout_seconds) = static_cast<double>(*n);
        return {};
    }
    if (key == "min_transfer_rate" || key == "max_image_pixels" || key == "cache_bytes") {
        // cache_bytes may be 0, while the other two start at 1. The ceiling for all three is 2^40.
        auto n = number<std::uint64_t>(key, value, key == "cache_bytes" ? 0 : 1, std::uint64_t{1} << 40);
        if (!n) return std::move(n).take_error();
        (key == "min_transfer_rate" ? c.min_transfer_rate
         : key == "max_image_pixels" ? c.max_image_pixels
                                     : c.cache_bytes) = *n;
        return {};
    }
    if (key == "accept_types") {
        // Media types, separated by commas or spaces: "image/png, video/webm".
        std::vector<MediaType> types;
        std::size_t at = 0;
        // Walks the list one separator at a time. For "image/png, video/webm" the first piece is 0
        // to 9, then the space at 10 gives an empty piece that is skipped, then 11 to 21. The min
        // turns "no separator left" into the end of the text, and at becomes 22, which ends the
        // loop.
        while (at < value.size()) {
            const std::size_t end = std::min(value.find_first_of(", ", at), value.size());
            const std::string_view one = value.substr(at, end - at);
            at = end + 1;
            if (one.empty()) continue;
            const auto type = media_type_from_mime(one);
            // A type with parameters after a ';' is refused whatever media_type_from_mime says
            // about it.
            if (!type || one.find(';') != std::string_view::npos)
                return fail("accept_types: \"" + std::string(one) +
                            "\" is not one of image/png, image/gif, video/webm, video/mp4");
            // Repeated types are dropped, and the order of first mention is kept.
            if (std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
        }
        if (types.empty())
            return fail("accept_types must name at least one of image/png, image/gif, video/webm, video/mp4");
        c.accept_types = std::move(types);
        return {};
    }
    if (key == "metrics_token") {
        c.metrics_token = std::string(value);
        return {};
    }
    if (key == "access_log") {
        // An empty value falls back to standard output; turning the log off takes the word "off".
        c.access_log = value.empty() ? "-" : std::string(value);
        return {};
    }
    if (key == "tls_cert") {
        c.tls_cert = std::string(value);
        return {};
    }
    if (key == "tls_key") {
        c.tls_key = std::string(value);
        return {};
    }
    if (key == "storage") {
        if (value == "embedded")
            c.storage = StorageKind::Embedded;
        else if (value == "scale-out")
            c.storage = StorageKind::ScaleOut;
        else
            return fail("storage must be embedded or scale-out, not \"" + std::string(value) + "\"");
        return {};
    }
    if (key == "postgres") {
        c.postgres = std::string(value);
        return {};
    }
    if (key == "s3_endpoint") {
        std::string endpoint(value);
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        // Unlike public_base_url, an empty value is refused here, so a variable that is set but
        // empty stops the load instead of clearing the endpoint.
        if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
            return fail("s3_endpoint must start with http:// or https://");
        c.s3_endpoint = std::move(endpoint);
        return {};
    }
    if (key == "s3_bucket") {
        c.s3_bucket = std::string(value);
        return {};
    }
    if (key == "s3_region") {
        if (value.empty()) return fail("s3_region must not be empty");
        c.s3_region = std::string(value);
        return {};
    }
    if (key == "s3_access_key") {
        c.s3_access_key = std::string(value);
        return {};
    }
    if (key == "s3_secret_key") {
        c.s3_secret_key = std::string(value);
        return {};
    }
    if (key == "sweep_grace_seconds" || key == "sweep_interval_seconds") {
        // The grace may be 0, but the interval is at least 1. The ceiling is one year, 31,536,000
        // seconds.
        auto n = number<std::int64_t>(key, value, key == "sweep_grace_seconds" ? 0 : 1, 365LL * 24 * 3600);
        if (!n) return std::move(n).take_error();
        (key == "sweep_grace_seconds" ? c.sweep_grace_seconds : c.sweep_interval_seconds) = *n;
        return {};
    }
    // Reached from the file only: the environment is searched by the names in kKeys, and apply
    // knows each of them.
    return fail("unknown setting \"" + std::string(key) + "\"");
}

// The settings that can come from the environment. One that apply handles but this list lacks
// would work in the file while its variable was silently ignored, so a new setting belongs in both
// places.
constexpr std::string_view kKeys[] = {"listen",
                                      "public_base_url",
                                      "data_dir",
                                      "max_upload_bytes",
                                      "page_size",
                                      "threads",
                                      "loops",
                                      "queue_limit",
                                      "max_connections",
                                      "max_connections_per_client",
                                      "request_head_seconds",
                                      "keepalive_seconds",
                                      "tls_handshake_seconds",
                                      "drain_seconds",
                                      "transfer_grace_seconds",
                                      "store_timeout_seconds",
                                      "min_transfer_rate",
                                      "max_image_pixels",
                                      "accept_types",
                                      "cache_bytes",
                                      "metrics_token",
                                      "access_log",
                                      "tls_cert",
                                      "tls_key",
                                      "storage",
                                      "postgres",
                                      "s3_endpoint",
                                      "s3_bucket",
                                      "s3_region",
                                      "s3_access_key",
                                      "s3_secret_key",
                                      "sweep_grace_seconds",
                                      "sweep_interval_seconds"};

}  // namespace

// The name is copied because a string_view need not end in a null character, as getenv requires. A
// variable that is set but empty gives an empty string, not nullopt, so it still overrides the
// file.
std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

Result<HostConfig> load_config(const std::string& path, const EnvLookup& env) {
    HostConfig c;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) return fail("cannot read the configuration file " + path);
        std::string line;
        int number_of_line = 0;
        while (std::getline(in, line)) {
            // Counts blank and comment lines too, so the number in an error matches what an editor
            // shows.
            ++number_of_line;
            std::string_view l = trim(line);
            // '#' counts only as the first character of a line. Further on it is part of the
            // value.
            if (l.empty() || l.front() == '#') continue;
            // The first '=' divides the line, so a value may contain more of them: "postgres =
            // host=db user=x" gives the value "host=db user=x".
            const auto eq = l.find('=');
            const std::string where = path + ":" + std::to_string(number_of_line) + ": ";
            if (eq == std::string_view::npos) return fail(where + "expected KEY = VALUE");
            auto applied = apply(c, trim(l.substr(0, eq)), trim(l.substr(eq + 1)));
            if (!applied) return fail(where + applied.error());
        }
    }
    for (std::string_view key : kKeys) {
        std::string name = "VOREL_HOST_";
        // Upper-cases ASCII letters and keeps the underscores: page_size is looked up as
        // VOREL_HOST_PAGE_SIZE.
        for (char ch : key) name += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        if (auto value = env(name)) {
            // A bad value here fails the load even if the file held a good one. The reverse holds
            // as well: a bad line in the file has already failed, though a variable would have
            // replaced it.
            auto applied = apply(c, key, trim(*value));
            if (!applied) return fail(name + ": " + applied.error());
        }
    }
    // Tested only now because one of the pair may come from the file and the other from the
    // environment.
    if (c.tls_cert.empty() != c.tls_key.empty()) return fail("tls_cert and tls_key go together");
    if (c.storage == StorageKind::ScaleOut) {
        // Pairs each required name with a pointer to its field in c, so the loop sees the final
        // values. It reports the first empty one in this order. With embedded storage these fields
        // are not looked at.
        const std::pair<const char*, const std::string*> needed[] = {{"postgres", &c.postgres},
                                                                     {"s3_endpoint", &c.s3_endpoint},
                                                                     {"s3_bucket", &c.s3_bucket},
                                                                     {"s3_access_key", &c.s3_access_key},
                                                                     {"s3_secret_key", &c.s3_secret_key}};
        for (const auto& [name, value] : needed)
            if (value->empty())
                return fail(
                    std::string("storage = scale-out needs ") + name +
                    (std::string_view(name) == "s3_secret_key" ? " (or VOREL_HOST_S3_SECRET_KEY)" : ""));
    }
    return c;
}

}  // namespace vorel::host
