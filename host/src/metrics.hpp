/*
 * Holds running totals that several threads may add to: per-route figures in maps behind a mutex,
 * plain sums in atomics that need no lock.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorel::host {

// Counters for /metrics, in the Prometheus text format.
class Metrics {
public:
    void count_request(std::string_view route, int status, double seconds);
    void count_upload(std::uint64_t bytes) { m_uploaded_bytes += bytes; }
    void count_served(std::uint64_t bytes) { m_served_bytes += bytes; }
    void count_hot() { ++m_hot; }
    std::string render() const;

private:
    struct PerRoute {
        std::uint64_t count = 0;
        double seconds = 0;
    };
    // Guards m_requests and m_durations; mutable so that the const render() can lock it.
    mutable std::mutex m_mutex;
    // By route, then status.
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;
    std::map<std::string, PerRoute> m_durations;
    std::atomic<std::uint64_t> m_uploaded_bytes{0};
    std::atomic<std::uint64_t> m_served_bytes{0};
    std::atomic<std::uint64_t> m_hot{0};
};

}  // namespace vorel::host
