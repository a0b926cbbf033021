// The signer against the example requests AWS publishes for S3 (Signature
// Version 4, "examplebucket", 2013-05-24), and the listing parser.
#include <gtest/gtest.h>

#include "s3_client.hpp"
#include "secrets.hpp"

namespace vorel::host {
namespace {

constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kHost = "examplebucket.s3.amazonaws.com";
constexpr std::string_view kDate = "20130524T000000Z";

struct Example {
    const char* what;
    const char* method;
    std::string uri;
    std::string query;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string payload_sha256;
    const char* signed_headers;
    const char* signature;
};

TEST(S3Signing, PublishedExamples) {
    const std::string put_body_sha = sha256_hex("Welcome to Amazon S3.");
    const Example examples[] = {
        {"GET Object with a range",
         "GET",
         "/test.txt",
         "",
         {{"Range", "bytes=0-9"}},
         std::string(kEmpty),
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT Object, a key that needs encoding",
         "PUT",
         "/" + uri_encode("test$file.text", true),
         "",
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         put_body_sha,
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET Bucket lifecycle, a query without a value",
         "GET",
         "/",
         canonical_query_string({{"lifecycle", ""}}),
         {},
         std::string(kEmpty),
         "host;x-amz-content-sha256;x-amz-date",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET Bucket, query parameters sorted",
         "GET",
         "/",
         canonical_query_string({{"prefix", "J"}, {"max-keys", "2"}}),
         {},
         std::string(kEmpty),
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const Example& e : examples) {
        SigningRequest r{e.method,
                         e.uri,
                         e.query,
                         {},
                         e.payload_sha256,
                         kDate,
                         "us-east-1",
                         "AKIAIOSFODNN7EXAMPLE",
                         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
        // Mixed case and order on purpose: the signer sorts and lowers them.
        r.headers = {{"X-Amz-Date", std::string(kDate)},
                     {"Host", std::string(kHost)},
                     {"x-amz-content-sha256", e.payload_sha256}};
        r.headers.insert(r.headers.end(), e.extra_headers.begin(), e.extra_headers.end());
        EXPECT_EQ(
            sigv4_authorization(r),
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                        "SignedHeaders=") +
                e.signed_headers + ",Signature=" + e.signature)
            << e.what;
    }
}

TEST(S3Signing, UriEncoding) {
    EXPECT_EQ(uri_encode("images/a-b_c.d~e.png", true), "images/a-b_c.d~e.png");
    EXPECT_EQ(uri_encode("a/b c+d=é", false), "a%2Fb%20c%2Bd%3D%C3%A9");
    EXPECT_EQ(canonical_query_string(
                  {{"prefix", "images/"}, {"continuation-token", "1/x+y=="}, {"list-type", "2"}}),
              "continuation-token=1%2Fx%2By%3D%3D&list-type=2&prefix=images%2F");
}

TEST(S3Listing, ReadsEntriesAndTheContinuation) {
    const std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<Name>b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>1~a&amp;b</NextContinuationToken>)"
        R"(<Contents><Key>images/x&amp;y.png</Key><LastModified>2026-12-16T12:19:09.123Z</LastModified>)"
        R"(<ETag>"e"</ETag><Size>1234</Size></Contents>)"
        R"(<Contents><Key>images/z.png</Key><LastModified>1970-01-02T00:00:00.000Z</LastModified><Size>0</Size></Contents>)"
        R"(</ListBucketResult>)";
    auto listing = parse_listing(xml);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->objects.size(), 2U);
    EXPECT_EQ(listing->objects[0].name, "images/x&y.png");
    EXPECT_EQ(listing->objects[0].last_modified, 1797423549);
    EXPECT_EQ(listing->objects[0].size, 1234U);
    EXPECT_EQ(listing->objects[1].last_modified, 86400);
    EXPECT_EQ(listing->continuation, "1~a&b");

    const std::string last = R"(<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>)";
    ASSERT_TRUE(parse_listing(last));
    EXPECT_FALSE(parse_listing(last)->continuation);

    for (const char* bad :
         {"<Error><Code>AccessDenied</Code></Error>",
          "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>",
          "<ListBucketResult><Contents><Key>k</Key>",
          "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"})
        EXPECT_FALSE(parse_listing(bad)) << bad;
}

}  // namespace
}  // namespace vorel::host
