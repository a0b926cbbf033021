#include "lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::host {
namespace {

using Cache = LruCache<int>;

std::vector<std::string> kept(Cache& cache, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& k : keys)
        if (cache.find(k)) out.push_back(k);
    return out;
}

struct BoundCase {
    const char* what;
    std::size_t max_entries;
    std::uint64_t max_cost;
    std::uint64_t max_entry_cost;
    std::vector<std::pair<std::string, std::uint64_t>> puts;  // key, cost; "a" is read after each put
    std::vector<std::string> left;
};

TEST(LruCache, StaysWithinItsBoundsDroppingTheLeastRecentlyUsed) {
    const BoundCase cases[] = {
        {"count", 2, 1000, 1000, {{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "c"}},
        {"cost", 10, 10, 10, {{"a", 4}, {"b", 4}, {"c", 4}}, {"a", "c"}},
        {"cost drops several", 10, 10, 10, {{"b", 3}, {"c", 3}, {"a", 3}, {"d", 8}}, {"d"}},
        {"one entry too costly", 10, 100, 5, {{"a", 5}, {"b", 6}}, {"a"}},
        {"nothing kept", 0, 100, 100, {{"a", 1}}, {}},
    };
    for (const BoundCase& c : cases) {
        Cache cache(c.max_entries, c.max_cost, c.max_entry_cost);
        for (const auto& [key, cost] : c.puts) {
            cache.put(key, 1, cost, cache.generation());
            (void)cache.find("a");
        }
        EXPECT_EQ(kept(cache, {"a", "b", "c", "d"}), c.left) << c.what;
        EXPECT_LE(cache.size(), c.max_entries) << c.what;
    }
}

// A reader that read a value before its key was deleted must not put it back
// after the delete: it would be served long after.
TEST(LruCache, RefusesAFillReadBeforeAnInvalidation) {
    Cache cache(10, 100, 100);
    const auto before = cache.generation();
    cache.invalidate("a");
    EXPECT_FALSE(cache.put("a", 1, 1, before));
    EXPECT_FALSE(cache.find("a"));
    EXPECT_TRUE(cache.put("a", 1, 1, cache.generation()));
    EXPECT_EQ(cache.find("a"), 1);
    cache.invalidate("a");
    EXPECT_FALSE(cache.find("a"));
}

TEST(LruCache, KeepsNothingWhileSuspendedNorAnythingReadBeforeResuming) {
    Cache cache(10, 100, 100);
    ASSERT_TRUE(cache.put("a", 1, 1, cache.generation()));
    cache.suspend();
    EXPECT_FALSE(cache.find("a"));
    const auto while_suspended = cache.generation();
    EXPECT_FALSE(cache.put("b", 2, 1, while_suspended));
    cache.resume();
    EXPECT_FALSE(cache.put("b", 2, 1, while_suspended));
    EXPECT_TRUE(cache.put("b", 2, 1, cache.generation()));
    EXPECT_EQ(cache.find("b"), 2);
}

}  // namespace
}  // namespace vorel::host
