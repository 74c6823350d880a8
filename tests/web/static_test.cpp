// Files served from memory: the gzip form made once, the validators and the answers to
// revalidation, and which Accept-Encoding values take the compressed form.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "server/static_file.hpp"

namespace kiv::server {
namespace {

// Inflates in 4096-byte rounds, so the result may be any length; input that is cut short or
// corrupt throws instead of returning a partial string.
std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes inflate accept only the gzip wrapper, so a
  // zlib-wrapped or raw deflate body fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  // Z_OK means there may be more to come. Truncated input ends the loop too, since inflate returns
  // Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round wrote: the 6800-byte
    // stylesheet arrives as 4096 and then 2704 bytes.
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Comes before the check of rc so that zlib's state is released on the failing path as well.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("not one whole gzip member");
  return out;
}

http::Request get(std::vector<http::Header> headers) {
  http::Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

// A q of zero refuses gzip however it is spelled, while 0.001 still accepts it. An explicit gzip
// entry outranks the wildcard, and names match whole, so "gzipped" does not count.
TEST(StaticFiles, AcceptEncodingValues) {
  struct Case {
    std::string header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"br", false},
      {"gzipped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept-Encoding: " + c.header);
    EXPECT_EQ(acceptsGzip(c.header), c.gzip);
  }
}

class MemoryFilesTest : public ::testing::Test {
 protected:
  static constexpr int64_t kModified = 1700000000;
  void SetUp() override {
    // Each line is 34 bytes and only seven differ, giving 6800 highly repetitive bytes that
    // compress far below the quarter tested later.
    for (int i = 0; i < 200; ++i) text_ += "body { color: red; } /* line " + std::to_string(i % 7) + " */\n";
    files_.add("static/site.css", text_, "text/css; charset=utf-8");
    // Bytes that do not shrink: no second form.
    for (int i = 0; i < 64; ++i) noise_.push_back(static_cast<char>((i * 7919 + 13) % 251));
    // 251 is prime and does not divide 7919, so all 64 bytes differ (13, 151, 38, ...) and deflate
    // finds no repeats.
    files_.add("static/font.woff2", noise_, "font/woff2");
  }
  std::string text_, noise_;
  MemoryFiles files_{kModified, "public, max-age=3600"};
};

TEST_F(MemoryFilesTest, TheCompressedFormGoesToClientsThatAcceptIt) {
  auto plain = files_.serve(get({}), "static/site.css");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, text_);
  EXPECT_EQ(plain->header("Content-Encoding"), "");
  EXPECT_EQ(plain->header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(plain->header("Cache-Control"), "public, max-age=3600");
  // Expected on the uncompressed answer too, or a shared cache could hand one form to clients that
  // asked for the other.
  EXPECT_EQ(plain->header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain->header("Last-Modified"), httpDate(kModified));

  auto packed = files_.serve(get({{"Accept-Encoding", "gzip, deflate, br"}}), "static/site.css");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed->header("Vary"), "Accept-Encoding");
  // The limit is 1700 bytes.
  EXPECT_LT(packed->body.size(), text_.size() / 4);
  EXPECT_EQ(gunzip(packed->body), text_);
  // Each form is its own representation, with a strong tag of its own.
  EXPECT_TRUE(plain->header("ETag").starts_with("\""));
  EXPECT_NE(plain->header("ETag"), packed->header("ETag"));

  // The client accepts gzip here, so the plain answer is due to the file alone.
  auto font = files_.serve(get({{"Accept-Encoding", "gzip"}}), "static/font.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->header("Content-Encoding"), "");
  EXPECT_EQ(font->body, noise_);

  EXPECT_FALSE(files_.serve(get({}), "static/other.css"));
}

// If-None-Match, when present, settles the answer and the date is ignored. Otherwise a date equal
// to or after the modification time gives 304, and an unreadable one counts as absent.
TEST_F(MemoryFilesTest, RevalidationAnswers304) {
  // Tags are read from real answers, so the cases do not depend on how a tag is computed.
  std::string tag = files_.serve(get({}), "static/site.css")->header("ETag");
  std::string gz_tag = files_.serve(get({{"Accept-Encoding", "gzip"}}), "static/site.css")->header("ETag");
  std::string stamp = httpDate(kModified);
  struct Case {
    std::string name;
    std::vector<http::Header> headers;
    int status;
  } cases[] = {
      {"the same tag", {{"If-None-Match", tag}}, 304},
      {"the gzip form's tag", {{"If-None-Match", gz_tag}, {"Accept-Encoding", "gzip"}}, 304},
      {"a weak copy of the tag in a list", {{"If-None-Match", "\"other\", W/" + tag}}, 304},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"another tag", {{"If-None-Match", "\"0123\""}}, 200},
      {"another tag decides over a date", {{"If-None-Match", "\"0123\""}, {"If-Modified-Since", stamp}}, 200},
      {"the same date", {{"If-Modified-Since", stamp}}, 304},
      {"a later date", {{"If-Modified-Since", httpDate(kModified + 60)}}, 304},
      {"an earlier date", {{"If-Modified-Since", httpDate(kModified - 1)}}, 200},
      {"a malformed date", {{"If-Modified-Since", "yesterday"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files_.serve(get(c.headers), "static/site.css");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Checked for both statuses, because a 304 must still carry the validators and Vary for the
    // cached copy.
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(r->header("ETag").empty());
    EXPECT_EQ(r->header("Last-Modified"), stamp);
    if (c.status == 304) {
      EXPECT_TRUE(r->body.empty());
      EXPECT_EQ(r->header("Cache-Control"), "public, max-age=3600");
    }
  }
}

}  // namespace
}  // namespace kiv::server
