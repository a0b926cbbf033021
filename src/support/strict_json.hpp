#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace vorel::json {

using Json = nlohmann::json;

// Parses exactly one JSON value surrounded by nothing but JSON white space.
// A key repeated in one object and a leading byte-order mark are errors, which
// the stock parser would let through.
Result<Json> parse_strict(std::string_view text);

// What a value is, in words a reader can act on: "null", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "map", "sequence", "boolean `true`".
std::string describe(const Json& value);

// Readers for one field of an object. The messages follow one pattern:
// "missing field `x`" or "invalid type: <what it is>, expected <what was due>".
Result<std::string> as_string(const Json& value);
Result<std::uint32_t> as_u32(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::int32_t> as_i32(const Json& value);

Result<std::string> string_field(const Json& object, std::string_view key);
Result<std::uint32_t> u32_field(const Json& object, std::string_view key);
Result<std::uint64_t> u64_field(const Json& object, std::string_view key);
// Null and an absent key both mean "absent".
Result<std::optional<std::string>> optional_string_field(const Json& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32_field(const Json& object, std::string_view key);

}  // namespace vorel::json
