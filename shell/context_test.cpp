/*
 * Builds the application context from the embedded page files and checks it against fixed
 * expectations: identity, icons, the page package's version, the window and its content policy,
 * the decoded icon and the updater's key. The context tests each get a fresh context from one
 * helper, so they share no state and can run in any order. ASSERT guards values that later lines
 * index or dereference, while EXPECT lets one test report several mismatches. The last test covers
 * the version parser without a context.
 */
#include "shell/context.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/files.h"
#include "kit/json.h"

namespace brumlet {
namespace {

// The error text is read only when the build failed. EXPECT is used because gtest's ASSERT macros
// need a function that returns void.
AppContext built() {
  auto context = build_app_context(embedded_page_files());
  EXPECT_TRUE(context) << (context ? "" : context.error());
  return std::move(*context);
}

TEST(AppContext, IdentityAndPackage) {
  const AppContext context = built();
  EXPECT_EQ(context.identity.product_name, "Brumlet");
  // A version bump has to change this text and the numbers checked below together.
  EXPECT_EQ(context.identity.version, "0.1.27");
  EXPECT_EQ(context.identity.identifier, "com.quorvane.brumlet");
  EXPECT_EQ(context.package.name, "Brumlet");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 27u);
  EXPECT_EQ(context.package.authors, std::vector<std::string>{"Quorvane"});
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them ends the last
  // escape, since a hex digit there would be read as part of it.
  EXPECT_EQ(context.package.description, "Brumlet \xE2\x80\x94 disk cleaner by Quorvane");
  EXPECT_EQ(context.package.short_name, "brumlet");
  EXPECT_EQ(context.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns",
                                                          "icons/icon.ico", "icons/icon.png"}));
  // Icon names are relative to the source directory, so a listed icon that was moved or deleted
  // fails here by name.
  for (const auto& icon : context.icon_files)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(BRUMLET_SOURCE_DIR) / icon))
        << icon;
}

// The page's package is versioned by hand beside the project line; its lock
// file repeats the version (at the top and for the root package) where it
// carries one.
TEST(AppContext, ThePagePackageCarriesTheBuildVersion) {
  const std::string version = built().identity.version;
  EXPECT_EQ(version, BRUMLET_VERSION);
  // Yields an empty object when the text does not parse, so the value() calls below fall back to
  // their defaults instead of throwing on a non-object.
  const auto read = [](const char* name) {
    const std::string path = std::string(BRUMLET_SOURCE_DIR) + "/ui/" + name;
    auto text = read_whole_file(path, 1 << 22);
    EXPECT_TRUE(text) << path;
    auto json = parse_strict_json(text ? *text : "");
    EXPECT_TRUE(json) << path;
    return json ? *json : ordered_json::object();
  };
  // The fallback text cannot equal a version, so a package file without one fails the comparison.
  EXPECT_EQ(read("package.json").value("version", "(none)"), version);
  const ordered_json lock = read("package-lock.json");
  // Both lookups default to an empty object: a lock file without "packages" gives an empty root,
  // which the loop below skips.
  const ordered_json root =
      lock.value("packages", ordered_json::object()).value("", ordered_json::object());
  for (const ordered_json* carrier : {&lock, &root}) {
    if (carrier->contains("version")) {
      EXPECT_EQ(carrier->at("version"), version);
    }
  }
}

TEST(AppContext, OneWindowMain) {
  const AppContext context = built();
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Brumlet");
  EXPECT_EQ(main->size.width, 1100);
  EXPECT_EQ(main->size.height, 720);
  EXPECT_EQ(main->min_size.width, 900);
  EXPECT_EQ(main->min_size.height, 620);
  EXPECT_FALSE(main->max_size);
  EXPECT_TRUE(main->centred && main->transparent && main->dark_theme && main->resizable &&
              main->accepts_drops);
  // Labels match by exact case.
  EXPECT_EQ(context.window("Main"), nullptr);
  EXPECT_EQ(context.front_end.app_url, "brumlet://localhost/index.html");
#ifdef BRUMLET_DEV_SERVER
  EXPECT_EQ(context.front_end.dev_server_url, "http://127.0.0.1:1420/");
#else
  EXPECT_FALSE(context.front_end.dev_server_url);
#endif
  EXPECT_TRUE(context.security.ephemeral_storage);
  // The policy: own files only, no inline or evaluated script, no frames.
  const std::string& csp = context.security.content_security_policy;
  // Each directive is searched for by itself, so their order in the policy is free. The semicolon
  // after script-src 'self' matters: it proves that no further source follows in that directive.
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "frame-src 'none'", "object-src 'none'",
        "base-uri 'none'", "form-action 'none'", "style-src 'self' 'unsafe-inline'"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Compares addresses, not contents: the context has to refer to the embedded assets themselves,
  // and a copy would fail.
  EXPECT_EQ(context.page_files.assets.data(), embedded_page_files().assets.data());
}

TEST(AppContext, DefaultWindowIconIsAStraightAlphaRoundedSquare) {
  const AppContext context = built();
  ASSERT_TRUE(context.default_window_icon);
  const WindowIcon& icon = *context.default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes make 4096, so rows carry no padding. The offset formula below relies
  // on that.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Points at a pixel's red byte, with green, blue and alpha after it. Pixel (4, 16) starts at (16
  // * 32 + 4) * 4 = 2064.
  auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<size_t>((y * 32 + x) * 4)]; };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  // Inside the square, away from the emblem: the accent green, opaque.
  const uint8_t* green = pixel(4, 16);
  EXPECT_EQ(green[0], 90);
  EXPECT_EQ(green[1], 170);
  EXPECT_EQ(green[2], 80);
  EXPECT_EQ(green[3], 255);
  int white = 0, partial = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const uint8_t* p = pixel(x, y);
      if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) ++white;
      // Straight alpha: an edge pixel keeps the full green, only alpha drops.
      if (p[3] > 0 && p[3] < 255 && p[0] != 255) {
        ++partial;
        // Premultiplied data would fail here: at alpha 128 the green would be about 170 * 128 /
        // 255 = 85, far outside 160 to 180.
        EXPECT_NEAR(p[1], 170, 10) << x << "," << y;
      }
    }
  }
  // Both counts must be above zero, or the loop could pass without having met an emblem pixel or
  // an edge pixel.
  EXPECT_GT(white, 0);
  EXPECT_GT(partial, 0);
}

// The length comes from the decoder, not from a terminator, because decoded key bytes may include
// zeros. GLib allocates the buffer, so g_free releases it after the copy.
std::string decode_base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return out;
}

TEST(AppContext, UpdaterSettingsCarryAMinisignPublicKeyFile) {
  const AppContext context = built();
  // Checked first because operator[] on a const json object requires the key to exist.
  ASSERT_TRUE(context.plugins.contains("updater"));
  ASSERT_EQ(context.plugins.size(), 1u);
  const auto& updater = context.plugins["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // The expected suffix is 22 characters long.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 22), "/download/updater.json");
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_EQ(updater["windows"], (ordered_json{{"installMode", "passive"}}));

  const std::string key = updater["pubkey"];
  // The setting is base64 around a whole key file, whose second line is base64 again, hence the
  // two decoding steps below.
  ASSERT_EQ(key.size(), 152u);
  const std::string file = decode_base64(key);
  // minisign writes the id without leading zeros: 113 bytes, or fewer when
  // the id's first digits are zero.
  const size_t eol = file.find('\n');
  ASSERT_NE(eol, std::string::npos);
  // The second line is 56 base64 characters and a newline, 57 in all.
  ASSERT_EQ(file.size(), eol + 1 + 57);
  // The comment's fixed text takes 39 characters and the id 1 to 16 digits. With the first newline
  // and the 57 characters after it, that gives 98 to 113.
  ASSERT_GE(file.size(), 98u);
  ASSERT_LE(file.size(), 113u);
  const std::string comment = file.substr(0, eol);
  const std::string key_line = file.substr(eol + 1, 56);
  EXPECT_EQ(file.back(), '\n');
  ASSERT_EQ(comment.rfind("untrusted comment: minisign public key ", 0), 0u);
  const std::string id_hex = comment.substr(39);
  const std::string raw = decode_base64(key_line);
  // 56 base64 characters without padding hold 42 bytes: 2 for the algorithm, 8 for the key id and
  // 32 for the key.
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  // The comment names the key id, written most significant byte first.
  std::string id_from_key;
  // The id is stored least significant byte first in bytes 2 to 9, so it is read from 9 down. If
  // byte 9 is 0A and byte 8 is 3F, the text starts "0A3F" and is later stripped to "A3F".
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    // Without the cast a byte above 7F could be negative as a char and widen to eight hex digits.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(raw[i]));
    id_from_key += hex;
  }
  // The bound of size() - 1 keeps the last digit, so an id without any nonzero digit becomes "0"
  // and not an empty text.
  id_from_key.erase(0, std::min(id_from_key.find_first_not_of('0'), id_from_key.size() - 1));
  EXPECT_EQ(id_hex, id_from_key);

  // A test build carries the key pair it made.
  const std::filesystem::path made =
      std::filesystem::path(BRUMLET_UPDATER_TEST_KEY_DIR) / "minisign.pub";
  // With no key configured the made file is required: if it is missing, the stream yields nothing
  // and the comparison fails. With a configured key and no such file, the check is skipped.
  if (std::string(BRUMLET_UPDATER_PUBKEY).empty() || std::filesystem::exists(made)) {
    std::ifstream in(made, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), file);
  }
}

TEST(SemanticVersion, ReadsThreeNumbersOnly) {
  auto v = parse_semantic_version("0.1.27");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 27u);
  // A lone zero is a valid part, as in "0.1.27", but a leading zero is not. The whole text has to
  // match, so even one trailing space is refused.
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3-rc1", "1.2.3 "})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace brumlet
