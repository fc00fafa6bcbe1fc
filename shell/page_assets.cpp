/*
 * Answers page requests from the table built into the program. A path loses one trailing slash, is
 * percent-decoded and made valid text, then is tried as a series of keys; the first one present is
 * decompressed and given a media type by its ending. Lookups are binary searches, so they depend
 * on the table being sorted by key.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include <fmt/format.h>

#include "kit/text.h"

namespace brumlet {

namespace page_data {
extern const PageAsset kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace page_data

PageFiles embedded_page_files() {
  return {{page_data::kAssets, page_data::kAssetCount},
          {page_data::kScriptHashes, page_data::kScriptHashCount}};
}

namespace {

// lower_bound gives the first key not less than the wanted one, which may be a different key or
// the end, hence both checks.
const PageAsset* find_asset(const PageFiles& files, std::string_view key) {
  const auto it =
      std::lower_bound(files.assets.begin(), files.assets.end(), key,
                       [](const PageAsset& asset, std::string_view k) { return asset.key < k; });
  return it != files.assets.end() && it->key == key ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text. "%41" becomes 4 * 16 + 1 = 65, "A", while a
    // final "%2" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string media_type_of(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> load_embedded_asset(const PageFiles& files, std::string_view key) {
  const PageAsset* asset = find_asset(files, key);
  if (asset == nullptr) return std::nullopt;
  std::string out(asset->original_size, '\0');
  // Goes in as the room available and comes out as the number of bytes written.
  size_t out_size = out.size();
  const auto status = BrotliDecoderDecompress(asset->size, asset->data, &out_size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  // The streams were made by the build from these very sizes.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->original_size)
    return std::nullopt;
  return out;
}

Result<PageResponse> serve_page_request(const PageFiles& files, std::string_view path) {
  // Done before decoding, so a trailing "%2F" is not dropped here.
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string name = lossy_text(percent_decode(path));
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    if (find_asset(files, key) == nullptr) continue;
    auto bytes = load_embedded_asset(files, key);
    // A file that is present but won't decompress ends in the error below, not in the page shell.
    if (!bytes) break;
    return PageResponse{std::move(*bytes), media_type_of(key)};
  }
  return fail(fmt::format("asset not found: {}", name));
}

}  // namespace brumlet
