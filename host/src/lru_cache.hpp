#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vorel::host {

// Values recently used, by key, bounded in count and in total cost (bytes,
// say); the least recently used go first. Safe to share between threads.
//
// Invalidation also stops a fill that raced it: a reader takes generation()
// before it reads what it will put, and put() refuses the value if anything
// was invalidated since. So a value read just before its key was deleted
// never settles in the cache after the delete.
template <class Value>
class LruCache {
public:
    LruCache(std::size_t max_entries, std::uint64_t max_cost, std::uint64_t max_entry_cost)
        : m_max_entries(max_entries), m_max_cost(max_cost), m_max_entry_cost(max_entry_cost) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    [[nodiscard]] bool would_keep(std::uint64_t cost) const {
        return m_max_entries > 0 && cost <= m_max_entry_cost && cost <= m_max_cost;
    }

    std::optional<Value> find(const std::string& key) {
        std::lock_guard guard(m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end()) return std::nullopt;
        m_order.splice(m_order.begin(), m_order, it->second);
        return it->second->value;
    }

    [[nodiscard]] std::uint64_t generation() const {
        std::lock_guard guard(m_mutex);
        return m_generation;
    }

    // False when the value was not kept: too costly, suspended, already
    // there, or something was invalidated since `generation`.
    bool put(const std::string& key, Value value, std::uint64_t cost, std::uint64_t generation) {
        if (!would_keep(cost)) return false;
        std::lock_guard guard(m_mutex);
        if (m_suspended || generation != m_generation || m_index.count(key)) return false;
        m_order.push_front(Entry{key, std::move(value), cost});
        m_index.emplace(key, m_order.begin());
        m_cost += cost;
        while (m_order.size() > m_max_entries || m_cost > m_max_cost) drop(std::prev(m_order.end()));
        return true;
    }

    void invalidate(const std::string& key) {
        std::lock_guard guard(m_mutex);
        ++m_generation;
        if (auto it = m_index.find(key); it != m_index.end()) drop(it->second);
    }

    // Empties the cache and keeps nothing until resume(): for when
    // invalidations may have been missed.
    void suspend() {
        std::lock_guard guard(m_mutex);
        ++m_generation;
        m_suspended = true;
        while (!m_order.empty()) drop(m_order.begin());
    }

    void resume() {
        std::lock_guard guard(m_mutex);
        ++m_generation;
        m_suspended = false;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard guard(m_mutex);
        return m_order.size();
    }

private:
    struct Entry {
        std::string key;
        Value value;
        std::uint64_t cost;
    };
    using Iterator = typename std::list<Entry>::iterator;

    void drop(Iterator it) {
        m_cost -= it->cost;
        m_index.erase(it->key);
        m_order.erase(it);
    }

    const std::size_t m_max_entries;
    const std::uint64_t m_max_cost;
    const std::uint64_t m_max_entry_cost;
    mutable std::mutex m_mutex;
    std::list<Entry> m_order;
    std::unordered_map<std::string, Iterator> m_index;
    std::uint64_t m_cost = 0;
    std::uint64_t m_generation = 0;
    bool m_suspended = false;
};

}  // namespace vorel::host
