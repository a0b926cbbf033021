/*
 * Parses JSON text into a tree and reads typed values out of it, turning parse and type failures
 * into Result errors. parse_strict watches keys through a parser callback as they arrive, because
 * the finished object no longer shows a repeat. The field readers look a key up through required
 * or optional, which hand the value found to one of the as_ functions; these check the stored type
 * before converting and word their errors through describe.
 */
#include "support/strict_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace vorel::json {

Result<Json> parse_strict(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail("expected value at line 1 column 1");
    }
    // One set per object still open, innermost last, so a key counts as repeated only within its
    // own object: {"a":{"a":1}} passes, while {"a":1,"a":2} sets duplicate to a.
    std::vector<std::set<std::string>> keys_in_open_objects;
    std::string duplicate;
    auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys_in_open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys_in_open_objects.empty()) keys_in_open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!keys_in_open_objects.empty() && duplicate.empty()) {
                auto key = parsed.get<std::string>();
                if (!keys_in_open_objects.back().insert(key).second) duplicate = key;
            }
            break;
        default:
            break;
        }
        // True keeps the value in the result; false would drop it.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        // Json::exception is the base of the library's own errors, so this also catches the
        // out_of_range thrown for a number like 1e999.
        return fail(e.what());
    }
    // Looked at only once the whole text has parsed, so a syntax error anywhere is reported ahead
    // of a repeated key.
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
}

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        // dump() adds the quotes and escapes. It throws on a string that is not valid UTF-8, which
        // the parser refuses but a Json built in code can hold.
        return "string " + value.dump();
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

namespace {

Error invalid(const Json& value, std::string_view expected) {
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// For an integer that does not fit: as_u32 on -1 gives "invalid value: integer `-1`, expected
// u32", while 1.5 goes to invalid() instead.
Error out_of_range(const Json& value, std::string_view expected) {
    return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

Error missing(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

// The pointer leads into object itself, so it must not outlive that entry.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <class T, class Reader>
Result<T> required(const Json& object, std::string_view key, Reader read) {
    if (!object.is_object()) return invalid(object, "a map");
    const Json* field = find(object, key);
    if (field == nullptr) return missing(key);
    // A null field gets this far and is refused by the reader as a wrong type, whereas optional()
    // takes it as absent.
    return read(*field);
}

template <class T, class Reader>
Result<std::optional<T>> optional(const Json& object, std::string_view key, Reader read) {
    if (!object.is_object()) return invalid(object, "a map");
    const Json* field = find(object, key);
    if (field == nullptr || field->is_null()) return std::optional<T>{};
    auto r = read(*field);
    if (!r) return std::move(r).take_error();
    return std::optional<T>{std::move(r).value()};
}

}  // namespace

Result<std::string> as_string(const Json& value) {
    if (!value.is_string()) return invalid(value, "a string");
    return value.get<std::string>();
}

Result<std::uint64_t> as_u64(const Json& value) {
    // Only a plain non-negative integer literal parses as number_unsigned: a sign,
    // a fraction or an exponent all land in the other number types.
    if (value.type() == Json::value_t::number_unsigned) return value.get<std::uint64_t>();
    // Negative literals land here. An integer literal too large for 64 bits is stored as floating
    // point instead, so 18446744073709551616 is reported below as an invalid type.
    if (value.type() == Json::value_t::number_integer) return out_of_range(value, "u64");
    return invalid(value, "u64");
}

Result<std::uint32_t> as_u32(const Json& value) {
    if (value.type() == Json::value_t::number_unsigned) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return out_of_range(value, "u32");
        return static_cast<std::uint32_t>(v);
    }
    if (value.type() == Json::value_t::number_integer) return out_of_range(value, "u32");
    return invalid(value, "u32");
}

Result<std::int32_t> as_i32(const Json& value) {
    if (value.type() == Json::value_t::number_unsigned) {
        const auto v = value.get<std::uint64_t>();
        // Compared as unsigned before narrowing: 2147483647 passes, 2147483648 is refused.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return out_of_range(value, "i32");
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.type() == Json::value_t::number_integer) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            return out_of_range(value, "i32");
        }
        return static_cast<std::int32_t>(v);
    }
    return invalid(value, "i32");
}

Result<std::string> string_field(const Json& object, std::string_view key) {
    return required<std::string>(object, key, as_string);
}
Result<std::uint32_t> u32_field(const Json& object, std::string_view key) {
    return required<std::uint32_t>(object, key, as_u32);
}
Result<std::uint64_t> u64_field(const Json& object, std::string_view key) {
    return required<std::uint64_t>(object, key, as_u64);
}
Result<std::optional<std::string>> optional_string_field(const Json& object, std::string_view key) {
    return optional<std::string>(object, key, as_string);
}
Result<std::optional<std::uint32_t>> optional_u32_field(const Json& object, std::string_view key) {
    return optional<std::uint32_t>(object, key, as_u32);
}

}  // namespace vorel::json
