/*
 * Checks the page server in two ways. Small tables compressed on the spot pin down path handling,
 * fallbacks and errors, and the table embedded in the program is compared with the page's build
 * folder, file by file and digest by digest. The second part needs that folder, a writable /tmp
 * and the openssl and base64 commands when the tests run.
 */
#include "shell/page_assets.h"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace brumlet {
namespace {

// A small table made the way the build makes the real one.
class Fixture {
 public:
  explicit Fixture(std::map<std::string, std::string> files) : files_(std::move(files)) {
    for (const auto& [key, bytes] : files_) {
      std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
      // The encoder reads this as the buffer's capacity and overwrites it with the compressed
      // length, to which the buffer is then cut.
      size_t size = packed.size();
      BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(size);
      packed_.push_back(std::move(packed));
    }
    // A second pass, because the table points into packed_: while that vector still grows, its
    // strings may move, and short ones carry their bytes with them. The keys view the map's own
    // strings, which stay put.
    size_t i = 0;
    for (const auto& [key, bytes] : files_) {
      const auto& p = packed_[i++];
      assets_.push_back(
          {key, reinterpret_cast<const unsigned char*>(p.data()), p.size(), bytes.size()});
    }
  }
  // The result only views this fixture, so the fixture must outlive it.
  PageFiles files() const { return {assets_, {}}; }

 private:
  std::map<std::string, std::string> files_;  // sorted, as the generator sorts
  std::vector<std::string> packed_;
  std::vector<PageAsset> assets_;
};

const std::string kShell = "<!doctype html><title>Brumlet</title>";

// Static, so the views handed to the tests stay valid, and the table is compressed just once.
const Fixture& page() {
  static const Fixture fixture({
      {"/index.html", kShell},
      {"/about.html", "about"},
      {"/docs/index.html", "docs"},
      {"/assets/app-1a2B_c-d.js", "app()"},
      {"/assets/app.css", "body{}"},
      {"/assets/a b.js", "spaced()"},
      {"/assets/\xEF\xBF\xBD.js", "replaced()"},
      {"/assets/logo.svg", "<svg/>"},
  });
  return fixture;
}

struct Case {
  std::string path;
  std::string bytes;
  std::string media_type;
};

TEST(ServePageRequest, AnswersFromTheTableWithItsFallbacks) {
  // The last rows show what is not repaired. Only one slash is dropped at either end, so
  // "//assets/app.css" looks for a key with two slashes, and a broken escape such as "a%2" stays
  // literal. Neither is a key, so both get the shell.
  const Case cases[] = {
      {"/", kShell, "text/html"},
      {"", kShell, "text/html"},
      {"/index.html", kShell, "text/html"},
      {"/assets/app-1a2B_c-d.js", "app()", "text/javascript"},
      {"/assets/app-1a2B_c-d.js/", "app()", "text/javascript"},  // one trailing slash dropped
      {"assets/app-1a2B_c-d.js", "app()", "text/javascript"},
      {"/assets/app.css", "body{}", "text/css"},
      {"/assets/a%20b.js", "spaced()", "text/javascript"},
      {"/assets/%FF.js", "replaced()", "text/javascript"},  // not UTF-8: U+FFFD
      {"%2Fassets%2Fapp.css", "body{}", "text/css"},
      {"/assets/logo.svg", "<svg/>", "application/octet-stream"},
      {"/index", kShell, "text/html"},  // the ".html" fallback
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},  // the "/index.html" fallback
      {"/docs/", "docs", "text/html"},
      {"/settings", kShell, "text/html"},  // not a key: the page shell
      {"/assets/app-1a2B_c-d.js//", kShell, "text/html"},
      {"//assets/app.css", kShell, "text/html"},
      {"/assets/app.css%", kShell, "text/html"},
      {"/assets/a%2", kShell, "text/html"},
  };
  for (const auto& c : cases) {
    auto answer = serve_page_request(page().files(), c.path);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->bytes, c.bytes) << c.path;
    EXPECT_EQ(answer->media_type, c.media_type) << c.path;
  }
}

// The error carries the cleaned name, not the path as sent: "/a%20b/" loses its last slash, is
// decoded to "/a b", then loses the first slash. A request for "/" has already become "index.html"
// by then. A file that exists is still served without the shell.
TEST(ServePageRequest, FailsOnlyWithoutThePageShell) {
  const Fixture bare(std::map<std::string, std::string>{{"/assets/app.js", "app()"}});
  const std::pair<std::string, std::string> cases[] = {
      {"/settings", "asset not found: settings"},
      {"/", "asset not found: index.html"},
      {"/a%20b/", "asset not found: a b"},
  };
  for (const auto& [path, text] : cases) {
    auto answer = serve_page_request(bare.files(), path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_TRUE(serve_page_request(bare.files(), "/assets/app.js"));
}

// The fallbacks belong to serve_page_request; this lookup adds no slash or ending and doesn't fold
// case.
TEST(LoadEmbeddedAsset, MatchesTheWholeKeyExactly) {
  EXPECT_EQ(load_embedded_asset(page().files(), "/index.html"), kShell);
  for (const char* key : {"index.html", "/index.htm", "/index.html/", "/INDEX.html", ""})
    EXPECT_EQ(load_embedded_asset(page().files(), key), std::nullopt) << key;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The digest as an independent tool computes it, not our own code.
std::string sha256_digest(const std::string& bytes) {
  // mkstemp replaces the X's in place, so this must be a writable array, and path then holds the
  // real name.
  char path[] = "/tmp/brumlet-digest-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const std::string command =
      std::string("openssl dgst -sha256 -binary '") + path + "' | base64 -w0";
  std::string encoded;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[128];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
      encoded.append(buffer, n);
    EXPECT_EQ(::pclose(out), 0);
  }
  ::unlink(path);
  return "'sha256-" + encoded + "'";
}

// The build output this program was made from.
std::map<std::string, std::string> page_output() {
  std::map<std::string, std::string> files;
  // BRUMLET_PAGE_DIR is a macro that has to be defined when the test is compiled.
  const std::filesystem::path root = BRUMLET_PAGE_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses forward slashes, so a file "assets/app.css" under the root gets the key
    // "/assets/app.css", the same form as in the table.
    files["/" + std::filesystem::relative(entry.path(), root).generic_string()] =
        read_file(entry.path());
  }
  return files;
}

TEST(EmbeddedPage, EveryFileDecompressesToTheBuildOutputByteForByte) {
  const PageFiles files = embedded_page_files();
  const auto output = page_output();
  // An empty folder would let the loops below pass without comparing anything.
  ASSERT_FALSE(output.empty());
  std::set<std::string> keys;
  for (const auto& asset : files.assets) {
    keys.insert(std::string(asset.key));
    EXPECT_EQ(asset.key.front(), '/');
    // A separate stream each, with a 22-bit window.
    ASSERT_GT(asset.size, 0u);
    // A Brotli stream opens with its window size; for 22 bits the low four bits are 1 | (5 << 1) =
    // 11.
    EXPECT_EQ(asset.data[0] & 0x0f, 1 | ((22 - 17) << 1)) << asset.key;
  }
  std::set<std::string> output_keys;
  for (const auto& [key, bytes] : output) {
    output_keys.insert(key);
    EXPECT_EQ(load_embedded_asset(files, key), bytes) << key;
  }
  // The loop above finds files absent from the table; comparing the sets also finds table entries
  // that have no file.
  EXPECT_EQ(keys, output_keys);
  auto shell = serve_page_request(files, "/");
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->bytes.find("<title>Brumlet</title>"), std::string::npos);
  EXPECT_EQ(shell->media_type, "text/html");
}

TEST(EmbeddedPage, HasOneDigestPerScriptAndNoneForOtherFiles) {
  const PageFiles files = embedded_page_files();
  // A multiset, so two scripts with the same bytes must be listed twice.
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : page_output()) {
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
      expected.insert(sha256_digest(bytes));
  }
  std::multiset<std::string> listed(files.script_hashes.begin(), files.script_hashes.end());
  EXPECT_EQ(listed, expected);
  // A SHA-256 digest is 32 bytes, or 44 characters in base64. With the opening "'sha256-" (8) and
  // the closing quote (1) that makes 53.
  for (const auto& hash : listed)
    EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(files.page_hashes("/index.html").empty());
}

}  // namespace
}  // namespace brumlet
