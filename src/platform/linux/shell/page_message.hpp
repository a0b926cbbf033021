#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorel::linux_backend {

// Whether uri lies within origin ("vorel://app", or the dev server's
// "http://localhost:1420"): the origin itself, or followed by a path, query
// or fragment. "vorel://application" and "http://localhost:14200" are not.
bool is_within_origin(std::string_view uri, std::string_view origin);

// The largest message a page may send: calls carry settings, marks and
// selections, never pictures, so anything near this is not ours.
inline constexpr std::size_t max_page_message_bytes = std::size_t{16} << 20;

// A call from one of our pages: {"nonce": ..., "id": N, "cmd": "...", "args": {...}}.
struct PageCall {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// The call a page's message makes, or nothing for anything else: a page not
// at our origin (page_uri), another nonce than the one its runtime was given,
// text that is not such an object, or an oversized one. Nothing is answered
// then: a sender that is not our runtime learns nothing.
std::optional<PageCall> parse_page_message(std::string_view text, std::string_view nonce, std::string_view page_uri,
                                           std::string_view origin);

}  // namespace vorel::linux_backend
