/*
 * Adds up requests per route and writes the totals as text for Prometheus to scrape.
 * count_request() and render() share two maps under one mutex; the byte and hot-image totals are
 * atomics that render() loads one by one, so they may be slightly newer than the map figures
 * beside them. Nothing is reset by a render, since a counter is expected to keep growing.
 */
#include "metrics.hpp"

#include <cstdio>

namespace vorel::host {

void Metrics::count_request(std::string_view route, int status, double seconds) {
    std::lock_guard guard(m_mutex);
    // A new key starts at zero. On one route, a 200 in 0.2 s and a 404 in 0.3 s make two entries
    // here but one in m_durations, with count 2 and seconds 0.5.
    ++m_requests[{std::string(route), status}];
    auto& d = m_durations[std::string(route)];
    ++d.count;
    d.seconds += seconds;
}

std::string Metrics::render() const {
    std::string out;
    out += "# HELP vorel_host_requests_total HTTP requests answered, by route and status.\n";
    out += "# TYPE vorel_host_requests_total counter\n";
    // Held until the return, so request counts and durations come from the same moment.
    std::lock_guard guard(m_mutex);
    for (const auto& [key, n] : m_requests)
        out += "vorel_host_requests_total{route=\"" + key.first + "\",status=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
    out += "# HELP vorel_host_request_duration_seconds Time from routing to the answer, by route.\n";
    out += "# TYPE vorel_host_request_duration_seconds summary\n";
    for (const auto& [route, d] : m_durations) {
        char sum[64];
        std::snprintf(sum, sizeof sum, "%.6f", d.seconds);
        out += "vorel_host_request_duration_seconds_sum{route=\"" + route + "\"} " + sum + "\n";
        out += "vorel_host_request_duration_seconds_count{route=\"" + route + "\"} " +
               std::to_string(d.count) + "\n";
    }
    out += "# HELP vorel_host_uploaded_bytes_total Bytes of images stored.\n";
    out += "# TYPE vorel_host_uploaded_bytes_total counter\n";
    out += "vorel_host_uploaded_bytes_total " + std::to_string(m_uploaded_bytes.load()) + "\n";
    out += "# HELP vorel_host_served_bytes_total Bytes of images sent by public GET.\n";
    out += "# TYPE vorel_host_served_bytes_total counter\n";
    out += "vorel_host_served_bytes_total " + std::to_string(m_served_bytes.load()) + "\n";
    out += "# HELP vorel_host_hot_images_served_total Public GETs answered from memory, without storage.\n";
    out += "# TYPE vorel_host_hot_images_served_total counter\n";
    out += "vorel_host_hot_images_served_total " + std::to_string(m_hot.load()) + "\n";
    return out;
}

}  // namespace vorel::host
