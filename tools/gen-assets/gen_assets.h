// The build step that turns the page's build output into constant data of the
// program: each file compressed on its own, the script digests, and a table
// sorted by key so a lookup is a binary search over read-only data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace brumlet::gen_assets {

struct PageFile {
  std::string key;  // "/" and the path inside the output folder
  std::string bytes;
};

// Brotli at its best quality with a 22-bit window.
Result<std::string> compress(std::string_view bytes);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_digest(std::string_view bytes);

// Every regular file under `folder`, sorted by key. Links and other kinds of
// entry are refused: the output folder holds only files the bundler wrote.
Result<std::vector<PageFile>> read_output_folder(const std::string& folder);

// The C++ source of the table for these files (sorted by key).
Result<std::string> generate_source(const std::vector<PageFile>& files);

}  // namespace brumlet::gen_assets
