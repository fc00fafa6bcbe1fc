// Developer-tool caches. The search is a fixed list of candidate folders
// (Gradle's caches listed one level, npm's and Cargo's named outright); each
// must be a real folder, not a link, so a link planted in the home folder
// cannot turn a clean towards something else. Running tools are read from
// "ps" once per call: its output is decoded lossily and matched on
// lower-cased text, so case and odd bytes never hide a tool.
#include "engine/dev_caches.h"

#include <sys/stat.h>

#include <algorithm>

#include "kit/paths.h"
#include "kit/places.h"
#include "kit/process.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {

// The switch has no default, so a compiler that checks enum switches can point out a tool added
// without a name. A value outside the enum falls through to an empty view. The names are string
// literals, so the returned view stays valid for the whole run.
std::string_view dev_tool_display_name(DevTool tool) {
  switch (tool) {
    case DevTool::Xcode:
      return "Xcode";
    case DevTool::Gradle:
      return "Gradle";
    case DevTool::Npm:
      return "npm";
    case DevTool::Cargo:
      return "Cargo";
    case DevTool::Pip:
      return "pip";
  }
  return {};
}

// Walks kDevTools rather than the bits, so the result has declaration order however the set was
// filled: adding Cargo, then Npm gives Npm, Cargo. A tool left out of kDevTools could be in the
// set and still not be listed here.
std::vector<DevTool> DevToolSet::tools() const {
  std::vector<DevTool> out;
  for (DevTool t : kDevTools) {
    if (contains(t)) out.push_back(t);
  }
  return out;
}

std::optional<DevCacheRoots> dev_cache_roots() {
  auto home = home_folder();
  auto cargo = cargo_home();
  // Both roots or neither: a caller never gets a DevCacheRoots with one path unset.
  if (!home || !cargo) return std::nullopt;
  return DevCacheRoots{*home, *cargo};
}

namespace {

bool is_real_dir(const std::string& path) {
  struct stat st {};
  // lstat describes the last component itself, so a link to a folder fails S_ISDIR. Links higher
  // up in the path are still followed. A missing path or a failed call also answers false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "8.5", "7.6.1": two or more dot-separated runs of ASCII digits.
bool is_gradle_version(std::string_view name) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    // For "7.6.1" the dots are found at 1 and 3, giving the parts "7", "6" and "1"; the third
    // search finds none and the last part runs to the end.
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Rejects "", ".8", "8." and "8..5". For "8." start has become 2, the length of the name,
    // where substr still gives an empty part instead of throwing.
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A lone number such as "8" has one part and is not taken as a version.
  return parts >= 2;
}

// Skips a missing candidate without a word, so the order of the calls in scan_dev_caches is the
// order of its result.
void add_if_dir(std::vector<DevCacheItem>& items, std::string path, std::string name,
                DevTool tool) {
  if (is_real_dir(path)) items.push_back({std::move(path), std::move(name), tool});
}

}  // namespace

std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  WalkOptions options;
  options.max_depth = 1;
  options.metadata = WalkMetadata::None;  // the listing's types suffice
  walk(folder, options, [&](const WalkItem& item) {
    // Error entries are skipped rather than reported, which is how an unlistable folder comes out
    // as an empty list.
    if (item.depth == 1 && !item.is_error() && item.kind == EntryKind::Dir) {
      out.push_back(join_path(folder, item.name));
    }
    return WalkStep::Continue;
  });
  // Sorted so that the order of the scan does not depend on the order in which the file system
  // lists entries.
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

std::string file_name_text(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return {};
  return lossy_text(parts.back());
}

std::vector<DevCacheItem> scan_dev_caches(const DevCacheRoots& roots) {
  std::vector<DevCacheItem> items;
  for (const std::string& sub : list_subfolders(join_path(roots.home, ".gradle/caches"))) {
    // The lossy name serves only for matching and for labels. The item's path is built from sub,
    // so odd bytes in it stay as they are on disk.
    const std::string n = file_name_text(sub);
    // Of a version folder only its "transforms" subfolder is offered, never the version folder
    // itself. Siblings that match no branch, such as "modules-2" or "jars-9", are left alone.
    if (is_gradle_version(n)) {
      add_if_dir(items, join_path(sub, "transforms"), "Gradle " + n + ": generated transforms",
                 DevTool::Gradle);
    } else if (n.starts_with("transforms-")) {
      add_if_dir(items, sub, "Gradle: " + n + " (generated transforms)", DevTool::Gradle);
    } else if (n == "build-cache-1") {
      add_if_dir(items, sub, "Gradle local build cache", DevTool::Gradle);
    }
  }
  add_if_dir(items, join_path(roots.home, ".npm/_cacache"), "npm download cache", DevTool::Npm);
  add_if_dir(items, join_path(roots.cargo_home, "registry/cache"), "Cargo downloaded crates",
             DevTool::Cargo);
  add_if_dir(items, join_path(roots.cargo_home, "registry/src"), "Cargo unpacked crate sources",
             DevTool::Cargo);
  add_if_dir(items, join_path(roots.cargo_home, "git/checkouts"), "Cargo git checkouts",
             DevTool::Cargo);
  return items;
}

std::vector<std::string> dev_cache_paths(const DevCacheRoots& roots) {
  std::vector<std::string> paths;
  // The temporary vector lives until the loop ends, so its paths can be moved out instead of
  // copied.
  for (DevCacheItem& item : scan_dev_caches(roots))
    paths.push_back(std::move(item.path));
  return paths;
}

namespace {

// Far more than any process table prints; only a runaway ps reaches it.
constexpr size_t kPsOutputCap = 64 * 1024 * 1024;

}  // namespace

std::vector<std::string> process_command_lines() {
  std::vector<std::string> lines;
  const auto ps = run_process("ps", {"-axo", "command="}, kPsOutputCap);
  // Only a failure to run ps ends here. The exit status is not looked at, so what ps printed
  // before a non-zero exit still counts.
  if (!ps) return lines;
  const std::string text = lossy_text(ps->out);
  size_t start = 0;
  // The bound includes text.size(): after a final newline one empty line is seen and dropped
  // below. Without a final newline, end becomes the size, the last line is kept, and start passes
  // the size to end the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line =
        trim_white_space(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The program's base name: after the last slash or backslash, every
// trailing ".exe" removed.
std::string_view base_name(std::string_view word) {
  const size_t cut = word.find_last_of("/\\");
  std::string_view b = cut == std::string_view::npos ? word : word.substr(cut + 1);
  // Compares in lower case, which works because running_dev_tools lowers the line before splitting
  // it: "Cargo.EXE" arrives as "cargo.exe" and leaves "cargo".
  while (b.ends_with(".exe"))
    b.remove_suffix(4);
  return b;
}

// Only an installing or cache-changing npm touches the download cache; the
// first npm word on the line decides.
bool npm_at_work(const std::vector<std::string_view>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "npm" || w.ends_with("/npm") || w.ends_with("npm-cli.js") ||
        w.ends_with("\\npm.cmd")) {
      // Returns at the first npm word whatever follows it, so "npm run install" is false although
      // "install" comes later. The size check makes a bare "npm" false instead of reading past the
      // end.
      return i + 1 < words.size() &&
             one_of(words[i + 1], {"install", "i", "ci", "update", "up", "add", "uninstall",
                                   "rebuild", "dedupe", "cache"});
    }
  }
  return false;
}

}  // namespace

DevToolSet running_dev_tools(const std::vector<std::string>& lines) {
  DevToolSet running;
  for (const std::string& line : lines) {
    const std::string l = lower_full(line);
    // The words are views into l, so l must stay unchanged while words and b are in use.
    const auto words = white_space_words(l);
    const std::string_view b = words.empty() ? std::string_view() : base_name(words.front());
    // The base name comes from the first word, which ends at the first space. An Xcode under a
    // folder with a space in its name is found by the bundle path instead.
    if (one_of(b, {"xcode", "xcodebuild", "swift-frontend", "swift-build", "swift-driver", "clang",
                   "clang++", "ibtoold", "xcbbuildservice", "simulator", "simctl"}) ||
        contains(l, "/xcode.app/contents/macos/xcode")) {
      running.add(DevTool::Xcode);
    }
    // The daemon and the wrapper run as "java", so their class names are searched for in the whole
    // line. "Android Studio.app" has a space, which leaves "android" as the base name, hence the
    // search for the bundle name.
    if (contains(l, "gradledaemon") || contains(l, "gradlewrappermain") ||
        one_of(b, {"gradle", "studio"}) || contains(l, "android studio.app")) {
      running.add(DevTool::Gradle);
    }
    if (npm_at_work(words)) running.add(DevTool::Npm);
    if (one_of(b, {"cargo", "rustc"})) running.add(DevTool::Cargo);
    // The checks are independent, not a chain, so one line can add several tools: "cargo run -m
    // pip" adds Cargo and pip.
    if (one_of(b, {"pip", "pip3"}) || contains(l, " -m pip")) running.add(DevTool::Pip);
  }
  return running;
}

std::optional<DevTool> tool_of_path(std::string_view path) {
  std::string n(path);
  // Must come before the searches, whose fragments use forward slashes, so that
  // "C:\Users\U\AppData\Local\pip\cache" matches as well.
  std::replace(n.begin(), n.end(), '\\', '/');
  n = lower_full(n);
  if (contains(n, "/library/developer/")) return DevTool::Xcode;
  // The closing slash asks for something below the folder: ".gradle/caches/8.5/transforms" belongs
  // to Gradle, ".gradle/caches" alone to no tool.
  if (contains(n, "/.gradle/caches/")) return DevTool::Gradle;
  if (contains(n, "/.npm/") || contains(n, "/npm-cache/")) return DevTool::Npm;
  if (contains(n, "/.cargo/registry/") || contains(n, "/.cargo/git/")) return DevTool::Cargo;
  if (contains(n, "/appdata/local/pip/")) return DevTool::Pip;
  return std::nullopt;
}

HeldBackTargets hold_back_running_tool_paths(const std::vector<std::string>& targets,
                                             const DevToolSet& running) {
  HeldBackTargets out;
  for (const std::string& target : targets) {
    const auto tool = tool_of_path(target);
    // A target of no known tool is kept, as is one whose tool is not running. Each target is
    // either kept or counted, so the two always add up to the number given.
    if (tool && running.contains(*tool)) {
      ++out.held_back;
    } else {
      out.kept.push_back(target);
    }
  }
  return out;
}

}  // namespace brumlet
