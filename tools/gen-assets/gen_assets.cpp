/*
 * Turns a folder of files into C++ source text: one Brotli-compressed byte array per file, a table
 * that points at the arrays, and a list of digests for the .js files. read_output_folder collects
 * the files and sorts them by key, and generate_source refuses a list that is not in strictly
 * rising order, so its input has to keep that order. Errors travel back as a Result, and no
 * partial source is returned with them.
 */
#include "tools/gen-assets/gen_assets.h"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brumlet::gen_assets {
namespace fs = std::filesystem;

Result<std::string> compress(std::string_view bytes) {
  // The library's worst-case size is 0 when it would overflow, which the empty check below reports
  // as a failure. out_size goes in as the room available and comes back as the length written,
  // hence the resize.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t out_size = out.size();
  const bool done = BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                          reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (!done || out.empty()) return fail("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_digest(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  // The raw 32 bytes are encoded, not their hex text: 44 characters of base64, which with the
  // prefix and closing quote make 53.
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string text = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return text;
}

Result<std::vector<PageFile>> read_output_folder(const std::string& folder) {
  std::vector<PageFile> files;
  std::error_code ec;
  // Lexical, so a link is named as itself rather than as what it points to.
  const fs::path base = fs::absolute(folder).lexically_normal();
  fs::recursive_directory_iterator it(base, ec), end;
  if (ec) return fail("cannot list " + folder + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot list " + folder + ": " + ec.message());
    // Does not follow links, so a link to a file or folder counts as neither and is refused below.
    // Real folders are skipped because the iterator descends into them itself.
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    const std::string relative = it->path().lexically_relative(base).generic_string();
    if (!fs::is_regular_file(status)) return fail("not a regular file: " + relative);
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    // An empty file inserts nothing, which sets the fail bit on bytes only, so it is kept with
    // empty content.
    bytes << in.rdbuf();
    if (!in && !in.eof()) return fail("cannot read " + relative);
    files.push_back({"/" + relative, bytes.str()});
  }
  // Directory iteration order is unspecified; sorting makes the result depend on the files alone.
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  return files;
}

namespace {

// Quotes, backslashes, space and every byte outside printable ASCII as an
// octal escape, so any file name is a valid literal.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c > ' ' && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, three octal digits and the terminator. Three digits are the most
      // an octal escape takes, so a digit that follows in the name is not absorbed: a space and
      // then 1 gives \0401.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

void append_bytes(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so the shift yields an index from 0 to 15: byte 0x1b picks '1' and then 'b'.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    out += (i % 24 == 23) ? ",\n" : ",";
  }
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

Result<std::string> generate_source(const std::vector<PageFile>& files) {
  std::string out =
      "// Generated from the page's build output by gen-assets.\n"
      "#include \"shell/page_assets.h\"\n\n"
      "namespace brumlet::page_data {\nnamespace {\n";
  std::vector<std::string> hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    // Using >= catches duplicates as well as disorder: "/a" followed by "/a" fails.
    if (i > 0 && files[i - 1].key >= files[i].key) return fail("keys not sorted and unique");
    auto packed = compress(files[i].bytes);
    if (!packed) return fail(std::move(packed).error());
    out += "const unsigned char k" + std::to_string(i) + "[] = {\n";
    append_bytes(out, *packed);
    out += "};\n";
    // The digest covers the original bytes, not the packed ones.
    if (ends_with(files[i].key, ".js")) hashes.push_back(script_digest(files[i].bytes));
  }
  out += "}  // namespace\n\nextern const PageAsset kAssets[] = {\n";
  // Each row holds the key, the array, its compressed size and the original size. The index i must
  // match the k names given out in the first loop.
  for (size_t i = 0; i < files.size(); ++i) {
    out += "    {" + literal(files[i].key) + ", k" + std::to_string(i) + ", sizeof k" +
           std::to_string(i) + ", " + std::to_string(files[i].bytes.size()) + "},\n";
  }
  out += "};\nextern const std::size_t kAssetCount = " + std::to_string(files.size()) + ";\n\n";
  out += "extern const std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : hashes)
    out += "    " + literal(hash) + ",\n";
  // An array of unknown bound cannot have an empty initializer, so one blank entry stands in while
  // the count stays 0.
  if (hashes.empty()) out += "    {},\n";
  out += "};\nextern const std::size_t kScriptHashCount = " + std::to_string(hashes.size()) +
         ";\n}  // namespace brumlet::page_data\n";
  return out;
}

}  // namespace brumlet::gen_assets
