/*
 * Checks the digest text against a known vector, compression by decoding it again, and the folder
 * reader and source generator together on small temporary trees. The tree tests pin down key
 * order, output that does not vary with creation order, which files get a digest, how names are
 * escaped, and the refusal of links.
 */
#include "tools/gen-assets/gen_assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "testing/temp_tree.h"

namespace brumlet::gen_assets {
namespace {

using testing::Content;
using testing::Symlink;
using testing::TempTree;

TEST(GenAssets, ScriptDigestIsQuotedBase64OfSha256) {
  // SHA-256("abc"), the standard's own test vector.
  EXPECT_EQ(script_digest("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Empty input still has a full digest: 8 characters of prefix, 44 of base64 and the closing
  // quote make 53.
  EXPECT_EQ(script_digest("").size(), 53u);
}

TEST(GenAssets, CompressesEachFileAsOneStreamWithA22BitWindow) {
  // Covers no bytes, a single byte, and a long run that compresses heavily.
  for (const std::string& input : {std::string(), std::string("x"), std::string(300000, 'a')}) {
    auto packed = compress(input);
    ASSERT_TRUE(packed) << packed.error();
    // The stream header: a set first bit, then the window size less 17. An
    // empty file is the one-byte empty stream, whose window does not matter.
    if (!input.empty()) {
      // (22 - 17) << 1 is 10, and with the first bit set the low four bits are 11.
      EXPECT_EQ(static_cast<unsigned char>((*packed)[0]) & 0x0f, 1 | ((22 - 17) << 1));
    }
    // The buffer has exactly the input's size, so a stream that decodes to more bytes would not
    // report success.
    std::string out(input.size(), '\0');
    size_t out_size = out.size();
    ASSERT_EQ(
        BrotliDecoderDecompress(packed->size(), reinterpret_cast<const uint8_t*>(packed->data()),
                                &out_size, reinterpret_cast<uint8_t*>(out.data())),
        BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(out_size, input.size());
    EXPECT_EQ(out, input);
  }
}

TEST(GenAssets, SameFilesGiveTheSameSourceWhateverTheOrderTheyWereWritten) {
  TempTree first{{"index.html", Content{"<p>"}},
                 {"assets/b-1.js", Content{"b()"}},
                 {"assets/a-2.css", Content{"a{}"}},
                 {"assets/z x.js", Content{"z()"}}};
  // The same four files, listed in the reverse order.
  TempTree second{{"assets/z x.js", Content{"z()"}},
                  {"assets/a-2.css", Content{"a{}"}},
                  {"assets/b-1.js", Content{"b()"}},
                  {"index.html", Content{"<p>"}}};
  auto a = read_output_folder(first.root());
  auto b = read_output_folder(second.root());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[0].key, "/assets/a-2.css");
  EXPECT_EQ((*a)[1].key, "/assets/b-1.js");
  EXPECT_EQ((*a)[2].key, "/assets/z x.js");
  EXPECT_EQ((*a)[3].key, "/index.html");
  auto source_a = generate_source(*a);
  auto source_b = generate_source(*b);
  ASSERT_TRUE(source_a && source_b);
  EXPECT_EQ(*source_a, *source_b);
  // Only scripts have digests.
  EXPECT_NE(source_a->find(script_digest("b()").substr(1, 40)), std::string::npos);
  // substr(1, 40) drops the opening quote and keeps "sha256-" with the first 33 base64 characters,
  // enough to tell the digests apart.
  EXPECT_NE(source_a->find(script_digest("z()").substr(1, 40)), std::string::npos);
  EXPECT_EQ(source_a->find(script_digest("a{}").substr(1, 40)), std::string::npos);
  EXPECT_EQ(source_a->find(script_digest("<p>").substr(1, 40)), std::string::npos);
  // Two of the four files end in .js.
  EXPECT_NE(source_a->find("kScriptHashCount = 2;"), std::string::npos);
  // A file name with a space becomes an escape, not a broken literal.
  EXPECT_NE(source_a->find("\"/assets/z\\040x.js\""), std::string::npos);
}

TEST(GenAssets, RefusesALinkInTheOutputFolder) {
  // The link's target is a regular file inside the same folder, so a check that followed links
  // would accept it.
  TempTree tree{{"index.html", Content{"<p>"}}, {"assets/x.js", Symlink{"../index.html"}}};
  auto files = read_output_folder(tree.root());
  ASSERT_FALSE(files);
  // The error names the link's own path relative to the folder, not index.html.
  EXPECT_EQ(files.error(), "not a regular file: assets/x.js");
}

}  // namespace
}  // namespace brumlet::gen_assets
