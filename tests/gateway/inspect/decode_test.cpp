/*
 * Compresses known texts with zlib and brotli and checks what decodeBody() makes of them. Its
 * result has three layers: no value when there is nothing it can decode, an error text when the
 * input is broken, and a cut flag when the output reached the caller's bound. In the last two
 * cases the bytes decoded so far are still handed back.
 */
#include "inspect/decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "deflated.h"

namespace gateway {
namespace {

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // BrotliEncoderCompress takes the buffer's capacity in size and writes the compressed length
  // back into it, which is why out is resized afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(DecodeBody, EachEncodingComesBackWhole) {
  const std::string text = "{\"a\": \"" + std::string(100000, 'x') + "\", \"b\": [1, 2, 3]}";
  struct Case {
    std::string encoding;
    std::string body;
  };
  // Encoding names match in any case, and "deflate" is taken both with and without the zlib
  // wrapper. The last body is two gzip members in a row: a decoder that stopped at the end of the
  // first would return 5000 bytes.
  const Case cases[] = {
      {"gzip", deflated(text, 16 + 15)}, {"x-gzip", deflated(text, 16 + 15)},
      {"GZip", deflated(text, 16 + 15)}, {"deflate", deflated(text, 15)},
      {"deflate", deflated(text, -15)},  // raw, as some servers send it
      {"br", brotli(text)},
      {"gzip", deflated(text.substr(0, 5000), 16 + 15) + deflated(text.substr(5000), 16 + 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::optional<Decoded> decoded = decodeBody(c.encoding, c.body, 4 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->error, "");
    EXPECT_FALSE(decoded->cut);
    EXPECT_EQ(decoded->bytes, text);
  }
  // Absent, identity and unsupported encodings give no value at all, which differs from a Decoded
  // that carries an error.
  EXPECT_FALSE(decodeBody("", text, 100));
  EXPECT_FALSE(decodeBody("identity", text, 100));
  EXPECT_FALSE(decodeBody("zstd", text, 100));
}

TEST(DecodeBody, ABombStopsAtTheBound) {
  const std::string huge(64 << 20, '\0');  // 64 MiB of zeros: some 64 KiB compressed
  const size_t bound = 4 << 20;
  for (const auto& [encoding, body] :
       {std::pair<std::string, std::string>{"gzip", deflated(huge, 16 + 15)},
        {"deflate", deflated(huge, 15)},
        {"br", brotli(huge)}}) {
    SCOPED_TRACE(encoding);
    // Shows that the input is far smaller than the 4 MiB bound, so reaching the bound is the work
    // of expansion.
    ASSERT_LT(body.size(), 1u << 20);
    std::optional<Decoded> decoded = decodeBody(encoding, body, bound);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->cut);
    EXPECT_EQ(decoded->bytes.size(), bound);
    EXPECT_LE(decoded->bytes.capacity(), bound + (64 << 10));  // never more than the bound held
  }
}

TEST(DecodeBody, BrokenAndCutInputIsAnErrorWithWhatCameOfIt) {
  const std::string text(50000, 'y');
  const std::string gz = deflated(text, 16 + 15);
  const std::string br = brotli(text);
  struct Case {
    std::string encoding;
    std::string body;
  };
  // Besides garbage, there are streams cut in half, a gzip body of 5 bytes, shorter than gzip's
  // 10-byte header, and an empty body, which is an error as well.
  const Case cases[] = {
      {"gzip", "not gzip at all"}, {"gzip", gz.substr(0, gz.size() / 2)},
      {"gzip", gz.substr(0, 5)},   {"deflate", "\xff\xfe garbage"},
      {"br", "\xff\xff\xff\xff"},  {"br", br.substr(0, br.size() / 2)},
      {"gzip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + std::to_string(c.body.size()));
    std::optional<Decoded> decoded = decodeBody(c.encoding, c.body, 1 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_NE(decoded->error, "");
    EXPECT_LE(decoded->bytes.size(), text.size());
    // Whatever was decoded before the failure must be a true prefix of the text; zero bytes also
    // pass.
    EXPECT_EQ(decoded->bytes, text.substr(0, decoded->bytes.size()));
  }
}

}  // namespace
}  // namespace gateway
