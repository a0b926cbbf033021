/*
 * Converts between the host's JSON and the program's records. On the way in, a body is parsed
 * strictly, then each record is built field by field and comes back whole or as one error. On the
 * way out, records are written to ordered JSON, so keys keep the order in which they are inserted
 * here.
 */
#include "hosting/records.hpp"

#include "support/strict_json.hpp"

namespace vorel {
namespace {

using json::Json;

// Collects fields in order and keeps the first failure, so that a record
// reads as a plain list of its fields.
class Fields {
public:
    // The field's reader has already run by the time this is called, so later fields are still
    // read after a failure, but their results are dropped. If key and width are both bad, the
    // error is the one for key. T is deduced from both arguments, so an optional target needs a
    // reader that yields the same optional.
    template <class T>
    void take(T& target, Result<T> field) {
        if (m_error) return;
        if (!field) {
            m_error = std::move(field).take_error();
            return;
        }
        target = std::move(field).value();
    }
    // Must be the last call on a Fields, since it moves the stored error out. After a failure the
    // half-filled record is dropped here.
    template <class T>
    Result<T> finish(T record) {
        if (m_error) return std::move(*m_error);
        return record;
    }

private:
    std::optional<Error> m_error;
};

Result<UploadResponse> upload_from(const Json& v) {
    UploadResponse r;
    Fields f;
    f.take(r.key, json::string_field(v, "key"));
    f.take(r.url, json::string_field(v, "url"));
    f.take(r.markdown, json::string_field(v, "markdown"));
    f.take(r.width, json::u32_field(v, "width"));
    f.take(r.height, json::u32_field(v, "height"));
    f.take(r.contentType, json::string_field(v, "contentType"));
    return f.finish(std::move(r));
}

Result<ImageItem> item_from(const Json& v) {
    ImageItem item;
    Fields f;
    f.take(item.key, json::string_field(v, "key"));
    f.take(item.url, json::string_field(v, "url"));
    f.take(item.width, json::optional_u32_field(v, "width"));
    f.take(item.height, json::optional_u32_field(v, "height"));
    f.take(item.contentType, json::optional_string_field(v, "contentType"));
    f.take(item.size, json::u64_field(v, "size"));
    f.take(item.uploadedAt, json::string_field(v, "uploadedAt"));
    return f.finish(std::move(item));
}

Result<ImageListResponse> list_from(const Json& v) {
    // Comes first so that a body of another type is reported as such and not as a missing field.
    if (!v.is_object()) return fail("invalid type: " + json::describe(v) + ", expected a map");
    ImageListResponse list;
    auto items = v.find("items");
    if (items == v.end()) return fail("missing field `items`");
    if (!items->is_array()) return fail("invalid type: " + json::describe(*items) + ", expected a sequence");
    list.items.reserve(items->size());
    for (const auto& raw : *items) {
        // One bad item spoils the whole answer: the page gets all or nothing.
        auto item = item_from(raw);
        if (!item) return std::move(item).take_error();
        list.items.push_back(std::move(item).value());
    }
    // Read after the items, so a bad item is reported ahead of a bad cursor.
    auto cursor = json::optional_string_field(v, "cursor");
    if (!cursor) return std::move(cursor).take_error();
    list.cursor = std::move(cursor).value();
    return list;
}

// Keeps the key in the output: a width of 640 is written as 640, an absent one as null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<UploadResponse> read_upload_response(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::move(parsed).take_error();
    return upload_from(parsed.value());
}

Result<ImageListResponse> read_image_list(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::move(parsed).take_error();
    return list_from(parsed.value());
}

nlohmann::ordered_json to_json(const UploadResponse& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = r.key;
    out["url"] = r.url;
    out["markdown"] = r.markdown;
    out["width"] = r.width;
    out["height"] = r.height;
    out["contentType"] = r.contentType;
    return out;
}

nlohmann::ordered_json to_json(const ImageItem& item) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = item.key;
    out["url"] = item.url;
    out["width"] = or_null(item.width);
    out["height"] = or_null(item.height);
    out["contentType"] = or_null(item.contentType);
    out["size"] = item.size;
    out["uploadedAt"] = item.uploadedAt;
    return out;
}

nlohmann::ordered_json to_json(const ImageListResponse& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Starts as an array so that an empty list is written as [] and not as null.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : list.items) items.push_back(to_json(item));
    out["items"] = std::move(items);
    out["cursor"] = or_null(list.cursor);
    return out;
}

}  // namespace vorel
