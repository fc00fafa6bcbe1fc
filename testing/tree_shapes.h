// The tree shapes a parallel walk must take as well as one thread does:
// about one file per folder, a few wide folders, a chain of single folders,
// and a home's nested folders of tens of files, small enough for a test.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace brumlet::testing {

enum class TreeShape { OneFilePerFolder, Wide, Chain, Home };

inline constexpr TreeShape kTreeShapes[] = {TreeShape::OneFilePerFolder, TreeShape::Wide,
                                            TreeShape::Chain, TreeShape::Home};

inline const char* shape_name(TreeShape shape) {
  switch (shape) {
    case TreeShape::OneFilePerFolder:
      return "one file per folder";
    case TreeShape::Wide:
      return "wide";
    case TreeShape::Chain:
      return "chain";
    case TreeShape::Home:
      return "home";
  }
  return "";
}

// The shape's files, relative to where it grows; their folders follow.
inline std::vector<std::string> shape_files(TreeShape shape) {
  std::vector<std::string> files;
  switch (shape) {
    case TreeShape::OneFilePerFolder: {
      std::mt19937 random(17);
      for (int i = 0; i < 150; ++i) {
        std::string folder;
        for (unsigned d = 0, depth = 1 + random() % 4; d < depth; ++d)
          folder += fmt::format("d{}_{}/", d, random() % 3);
        files.push_back(fmt::format("{}f{}/file", folder, i));
      }
      break;
    }
    case TreeShape::Wide:
      // more than two listing pieces each
      for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 1100; ++i)
          files.push_back(fmt::format("w{}/file{}", w, i));
      }
      break;
    case TreeShape::Chain: {
      std::string folder;
      for (int i = 0; i < 200; ++i) {
        files.push_back(folder + "f");
        folder += "c/";
      }
      break;
    }
    case TreeShape::Home: {
      // More entries than the pieces listed ahead may hold, so that helpers
      // far ahead give way to work near the walking thread.
      std::mt19937 random(29);
      for (int f = 0; files.size() < 10000; ++f) {
        std::string folder;
        for (unsigned d = 0, depth = 1 + random() % 4; d < depth; ++d)
          folder += fmt::format("d{}_{}/", d, random() % 4);
        for (unsigned i = 0, count = 20 + random() % 81; i < count; ++i)
          files.push_back(fmt::format("{}f{}/file{}", folder, f, i));
      }
      break;
    }
  }
  return files;
}

}  // namespace brumlet::testing
