// The page's files, compiled in: a table from URL path to Brotli-compressed
// bytes, sorted by key, and the digests of its scripts. Every request
// decompresses its file afresh; nothing uncompressed is kept.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace brumlet {

struct PageAsset {
  std::string_view key;  // begins with "/"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // uncompressed
};

struct PageFiles {
  std::span<const PageAsset> assets;  // sorted by key
  std::span<const std::string_view> script_hashes;
  // Digests of an HTML page's own; the page has none.
  std::span<const std::string_view> page_hashes(std::string_view /*html_key*/) const { return {}; }
};

// The table the build generated from the page.
PageFiles embedded_page_files();

// The file's bytes for an exact key, or nothing.
std::optional<std::string> load_embedded_asset(const PageFiles& files, std::string_view key);

struct PageResponse {
  std::string bytes;
  std::string media_type;
};

// Answers the (still percent-encoded) path of a page request: the file it
// names, else its ".html" or "/index.html" form, else the page shell.
Result<PageResponse> serve_page_request(const PageFiles& files, std::string_view path);

}  // namespace brumlet
