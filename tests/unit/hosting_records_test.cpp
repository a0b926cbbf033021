/*
 * Pins how strictly the host's JSON is read and how exactly it is written back. Good bodies go
 * through read_upload_response or read_image_list and then to_json, and the dumped text is
 * compared as a whole, which fixes key order and nulls too. Two parameterised suites share BadBody
 * and feed the readers bodies that must be refused.
 */
#include <gtest/gtest.h>

#include "hosting/records.hpp"

namespace vorel {
namespace {

// Holds both ends of the 32-bit range: 4294967295 is 2^32 - 1, and a height of 0 is accepted. The
// j delimiter is needed because the Markdown ends in )" and would close a plain raw string.
constexpr const char* upload_ok =
    R"j({"key":"k1","url":"https://img/k1.png","markdown":"![k1](https://img/k1.png)","width":4294967295,)j"
    R"j("height":0,"contentType":"image/png"})j";

TEST(UploadResponseReading, ReadsEveryFieldAndIgnoresUnknownKeys) {
    // White space around the object and an unknown key with nested content are both passed over.
    auto r = read_upload_response(
        " \n{\"extra\":{\"nested\":[1,2]},\"key\":\"k1\",\"url\":\"u\",\"markdown\":\"m\",\"width\":1,"
        "\"height\":2,\"contentType\":\"image/png\"}\t ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), (UploadResponse{"k1", "u", "m", 1, 2, "image/png"}));
    auto max = read_upload_response(upload_ok);
    ASSERT_TRUE(max) << max.error();
    EXPECT_EQ(max->width, 4294967295u);
}

// The name becomes the test's name, so it may hold only letters, digits and underscores.
struct BadBody {
    const char* name;
    const char* body;
};

class UploadResponseRejects : public ::testing::TestWithParam<BadBody> {};

TEST_P(UploadResponseRejects, Body) {
    // Checks only that reading fails; the wording of the error is left open.
    EXPECT_FALSE(read_upload_response(GetParam().body));
}

// Apart from the last two, each body is a good one with a single thing wrong. Numbers are judged
// by how they are written, not by their value: 1.0, 1e2 and -0 are refused although they equal 1,
// 100 and 0. 4294967296 is 2^32, one above the range. A repeated key is refused even when both
// values agree.
INSTANTIATE_TEST_SUITE_P(
    Records, UploadResponseRejects,
    ::testing::Values(
        BadBody{"missing_markdown", R"({"key":"k","url":"u","width":1,"height":1,"contentType":"c"})"},
        BadBody{"fraction",
                R"({"key":"k","url":"u","markdown":"m","width":1.5,"height":1,"contentType":"c"})"},
        BadBody{"whole_float",
                R"({"key":"k","url":"u","markdown":"m","width":1.0,"height":1,"contentType":"c"})"},
        BadBody{"exponent",
                R"({"key":"k","url":"u","markdown":"m","width":1e2,"height":1,"contentType":"c"})"},
        BadBody{"negative",
                R"({"key":"k","url":"u","markdown":"m","width":-1,"height":1,"contentType":"c"})"},
        BadBody{"minus_zero",
                R"({"key":"k","url":"u","markdown":"m","width":-0,"height":1,"contentType":"c"})"},
        BadBody{"above_u32",
                R"({"key":"k","url":"u","markdown":"m","width":4294967296,"height":1,"contentType":"c"})"},
        BadBody{"number_as_string",
                R"({"key":"k","url":"u","markdown":"m","width":"1","height":1,"contentType":"c"})"},
        BadBody{"null_required",
                R"({"key":"k","url":"u","markdown":null,"width":1,"height":1,"contentType":"c"})"},
        BadBody{"key_case", R"({"Key":"k","url":"u","markdown":"m","width":1,"height":1,"contentType":"c"})"},
        BadBody{"duplicate_key",
                R"({"key":"k","key":"k","url":"u","markdown":"m","width":1,"height":1,"contentType":"c"})"},
        BadBody{"trailing_text",
                R"({"key":"k","url":"u","markdown":"m","width":1,"height":1,"contentType":"c"} x)"},
        BadBody{"two_values",
                R"({"key":"k","url":"u","markdown":"m","width":1,"height":1,"contentType":"c"}{})"},
        BadBody{"array", "[]"}, BadBody{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Item a has explicit nulls and item b leaves the fields out, and both come out as null, as does
// the absent cursor. 18446744073709551615 is 2^64 - 1, so size must keep all 64 bits and not pass
// through a double.
TEST(ImageListReading, OptionalFieldsNullOrAbsentAreWrittenAsNull) {
    auto list = read_image_list(R"({"items":[
        {"key":"a","url":"ua","width":null,"height":7,"contentType":null,"size":18446744073709551615,"uploadedAt":"t1"},
        {"key":"b","url":"ub","size":0,"uploadedAt":"t2","unknown":true}
    ]})");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(
        to_json(list.value()).dump(),
        R"({"items":[)"
        R"({"key":"a","url":"ua","width":null,"height":7,"contentType":null,"size":18446744073709551615,"uploadedAt":"t1"},)"
        R"({"key":"b","url":"ub","width":null,"height":null,"contentType":null,"size":0,"uploadedAt":"t2"}],)"
        R"("cursor":null})");
}

TEST(ImageListReading, CursorIsPassedThroughAndEmptyListIsFine) {
    // The cursor comes first here and last in the output: the order written does not follow the
    // order read.
    auto list = read_image_list(R"({"cursor":"next-page","items":[]})");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(to_json(list.value()).dump(), R"({"items":[],"cursor":"next-page"})");
}

// A null or absent optional field is fine, but a wrong type is not: a width of -1, a contentType
// of 5 and a cursor of 5 are each refused. items is required and may be empty but not null.
// 18446744073709551616 is 2^64, one too many for size. Repeated keys are caught inside an item as
// well as at the top.
class ImageListRejects : public ::testing::TestWithParam<BadBody> {};

TEST_P(ImageListRejects, Body) {
    EXPECT_FALSE(read_image_list(GetParam().body));
}

// One bad item spoils the whole list.
INSTANTIATE_TEST_SUITE_P(
    Records, ImageListRejects,
    ::testing::Values(
        BadBody{
            "item_without_size",
            R"({"items":[{"key":"a","url":"u","size":1,"uploadedAt":"t"},{"key":"b","url":"u","uploadedAt":"t"}]})"},
        BadBody{"item_without_uploaded_at", R"({"items":[{"key":"a","url":"u","size":1}]})"},
        BadBody{"negative_width",
                R"({"items":[{"key":"a","url":"u","width":-1,"size":1,"uploadedAt":"t"}]})"},
        BadBody{"size_above_u64",
                R"({"items":[{"key":"a","url":"u","size":18446744073709551616,"uploadedAt":"t"}]})"},
        BadBody{"content_type_number",
                R"({"items":[{"key":"a","url":"u","contentType":5,"size":1,"uploadedAt":"t"}]})"},
        BadBody{"cursor_number", R"({"items":[],"cursor":5})"}, BadBody{"items_missing", R"({"cursor":"c"})"},
        BadBody{"items_null", R"({"items":null})"},
        BadBody{"duplicate_in_item",
                R"({"items":[{"key":"a","url":"u","size":1,"size":2,"uploadedAt":"t"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadResponseWriting, KeysInDeclarationOrderAndHostExtrasDropped) {
    // The keys arrive in reverse, so the expected text can match only if the writer uses its own
    // order.
    auto r = read_upload_response(
        R"({"contentType":"image/png","height":2,"width":1,"markdown":"m","url":"u","key":"k","x":1})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_json(r.value()).dump(),
              R"({"key":"k","url":"u","markdown":"m","width":1,"height":2,"contentType":"image/png"})");
}

}  // namespace
}  // namespace vorel
