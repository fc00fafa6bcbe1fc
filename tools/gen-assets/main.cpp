// gen-assets OUTPUT_FOLDER SOURCE_FILE: writes the page's asset table as C++.
// The file is replaced only when its content changes, so an unchanged page
// does not recompile the program.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/gen-assets/gen_assets.h"

int main(int argc, char** argv) {
  using namespace brumlet::gen_assets;
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen-assets OUTPUT_FOLDER SOURCE_FILE\n");
    return 2;
  }
  auto files = read_output_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "gen-assets: %s\n", files.error().c_str());
    return 1;
  }
  if (files->empty()) {
    std::fprintf(stderr, "gen-assets: %s holds no files\n", argv[1]);
    return 1;
  }
  auto source = generate_source(*files);
  if (!source) {
    std::fprintf(stderr, "gen-assets: %s\n", source.error().c_str());
    return 1;
  }
  const std::string target = argv[2];
  std::ifstream old(target, std::ios::binary);
  std::ostringstream old_text;
  old_text << old.rdbuf();
  if (old && old_text.str() == *source) return 0;
  const std::string temp = target + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << *source;
  out.close();
  if (!out || std::rename(temp.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "gen-assets: cannot write %s\n", target.c_str());
    return 1;
  }
  return 0;
}
