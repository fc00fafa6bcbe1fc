/*
 * Tests reading, replacing and tidying of files against real temporary trees, comparing whole
 * listings so that a stray sibling shows up as well as a wrong result. Work that could hang, hit a
 * resource limit or be killed runs in a child process, which sends its outcome back as a string
 * for the parent to check. Cases that depend on folder permissions run unprivileged, since root
 * passes those checks. Where a new file's mode matters the umask is pinned to 022, so 0666 is
 * expected to become 0644. Trees that lose write permission get it back before the assertions.
 */
#include "kit/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "testing/in_child.h"
#include "testing/long_names.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

// The quotes keep an empty file, which gives '', apart from a failure, which gives its errno.
std::string outcome(const EngineResult<std::string>& r) {
  if (r) return "'" + *r + "'";
  return "errno " + std::to_string(r.error().os_error);
}

TEST(ReadWholeFile, ReadsOnlyRegularFilesWithinTheCap) {
  testing::TempTree tree{
      {"four", testing::Content{"abcd"}},
      {"empty", testing::Content{""}},
      {"folder", testing::Dir{}},
      {"fifo", testing::Fifo{}},
      {"zero", testing::Symlink{"/dev/zero"}},
      {"link", testing::Symlink{"four"}},
  };
  // A table, so that the child and the parent walk the same cases in the same order and the two
  // texts can be compared whole.
  struct Case {
    std::string path;
    size_t cap;
    Links links;
    std::string expected;
  };
  const Case cases[] = {
      {tree.path("four"), 4, Links::Follow, "'abcd'"},
      {tree.path("four"), 3, Links::Follow, "errno " + std::to_string(EFBIG)},
      {tree.path("empty"), 0, Links::Follow, "''"},
      {tree.path("missing"), 4, Links::Follow, "errno " + std::to_string(ENOENT)},
      {tree.path("folder"), 4, Links::Follow, "errno " + std::to_string(EISDIR)},
      {tree.path("fifo"), 4, Links::Follow, "errno " + std::to_string(EINVAL)},
      {tree.path("zero"), 4, Links::Follow, "errno " + std::to_string(EINVAL)},
      {tree.path("link"), 4, Links::Follow, "'abcd'"},
      {tree.path("link"), 4, Links::Refuse, "errno " + std::to_string(ELOOP)},
      // Reports a size of 0 but holds more: the read itself keeps to the cap.
      {"/proc/self/status", 16, Links::Follow, "errno " + std::to_string(EFBIG)},
  };
  // A FIFO opened for reading would wait for a writer: run where a hang fails.
  auto answer = testing::run_in_child([&] {
    std::string out;
    for (const auto& c : cases) {
      // Each line starts with the path, so a mismatch in the joined text shows which case it
      // belongs to.
      out += c.path + " -> " + outcome(read_whole_file(c.path, c.cap, c.links)) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string expected;
  for (const auto& c : cases)
    expected += c.path + " -> " + c.expected + "\n";
  EXPECT_EQ(*answer, expected);
  // The same file that broke a cap of 16 is read whole under 1 MiB: its reported size of 0 must
  // not end the read early, so the buffer has to grow from one byte.
  EXPECT_NE(read_whole_file("/proc/self/status", 1 << 20).value_or("").find("Pid:"),
            std::string::npos);
}

TEST(OpenRegularFile, AppendingToAFifoNeverWaitsForAReader) {
  testing::TempTree tree{{"fifo", testing::Fifo{}}};
  auto answer = testing::run_in_child([&] {
    // Opening a FIFO for writing without O_NONBLOCK waits until a reader comes, and there is none.
    // open_regular_file adds the flag, so the open fails at once, before the check for a regular
    // file is reached.
    auto fd = open_regular_file(tree.path("fifo"), O_WRONLY | O_APPEND | O_CREAT);
    return fd ? std::string("opened") : std::to_string(fd.error().os_error);
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, std::to_string(ENXIO));  // no reader: refused by the open itself
}

class ReplaceFile : public ::testing::Test {
 protected:
  std::string target() const { return tree.path("data/file"); }
  // Each test gets a fresh fixture, so changes to this tree do not carry over to the next test.
  testing::TempTree tree{{"data/file", testing::Content{"old"}}};
};

TEST_F(ReplaceFile, WritesThroughASiblingWithTheGivenMode) {
  // Under 022 a mode of 0600 stays as it is, while 0666 loses the write bits for group and others
  // and ends as 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file(target(), "secret", 0600).ok());
  // "data/open" does not exist yet, so this also covers a replace with nothing to replace, and the
  // path that flushes.
  ASSERT_TRUE(replace_file(tree.path("data/open"), "plain", 0666, Durability::Flushed).ok());
  ::umask(old_mask);
  EXPECT_EQ(read_whole_file(target(), 64).value_or(""), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tree.path("data/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The exact listing proves that both siblings were renamed and not copied or left beside their
  // files.
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"data/", "data/file", "data/open"}));
}

// Each way a replace can fail after its sibling exists, and one where it
// cannot be made at all: the old file stays and no sibling is left.
TEST_F(ReplaceFile, AFailureLeavesTheOldFileAndNoSibling) {
  // The listing is taken after this entry is added, so each failure below is compared with the
  // same starting state.
  tree.add({"data/folder/keep", testing::Content{"k"}});
  const std::vector<std::string> before = tree.list();

  // A non-empty folder in its place: the rename fails.
  auto onto_folder = replace_file(tree.path("data/folder"), "new", 0666);
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.error().os_error, EISDIR);
  EXPECT_EQ(tree.list(), before);

  // The write fails part way, as on a full disk.
  auto short_write = testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the limit fails the write instead of killing the child. Of
    // 10000 bytes the first write stores 4096, and the next one, for the remaining 5904, gives
    // EFBIG, so write_all fails with a half-filled sibling in place.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = replace_file(target(), std::string(10000, 'x'), 0666);
    return r ? std::string("written") : std::to_string(r.error().os_error);
  });
  ASSERT_TRUE(short_write.ok()) << short_write.error();
  EXPECT_EQ(*short_write, std::to_string(EFBIG));
  EXPECT_EQ(tree.list(), before);

  // Without write permission on the folder the sibling cannot be created, so the replace fails
  // before it has anything to clean up.
  tree.chmod("data", 0555);
  auto read_only = testing::run_unprivileged([&] {
    auto r = replace_file(target(), "new", 0666);
    return r ? std::string("written") : std::to_string(r.error().os_error);
  });
  // Restored before the assertions, since a failed ASSERT leaves the test at once and the folder
  // would stay read-only.
  tree.chmod("data", 0755);
  ASSERT_TRUE(read_only.ok()) << read_only.error();
  EXPECT_EQ(*read_only, std::to_string(EACCES));
  EXPECT_EQ(tree.list(), before);
  EXPECT_EQ(read_whole_file(target(), 64).value_or(""), "old");
}

// What a path holds, for comparing whole trees: a link's target, a file's
// text and mode, or the kind.
std::string held(const std::string& path) {
  struct stat st {};
  // lstat, so that a link is reported as a link; stat would describe its target and hide whether
  // the link survived.
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "folder";
  if (!S_ISREG(st.st_mode)) return "special";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
  // A file that cannot be read, or holds more than 64 bytes, shows as '?', which none of the
  // expected texts contain.
  return "'" + read_whole_file(path, 64).value_or("?") + "' " + mode;
}

bool has_sibling(const testing::TempTree& tree) {
  for (const std::string& entry : tree.list()) {
    // Every sibling's name starts with a dot, and the trees tested here hold no other such name,
    // so "/." in a listed path is enough to find one.
    if (entry.find("/.") != std::string::npos) return true;
  }
  return false;
}

// data/file is linked into dots/; the target's mode 0664 is one the umask
// of 022 would not give a new file.
TEST(ReplaceFileLinks, FollowReplacesARegularTargetAndKeepsTheLink) {
  struct Case {
    std::string label;
    std::vector<testing::TreeEntry> entries;
    Links links;
    std::vector<std::pair<std::string, std::string>> expected;  // path -> what it holds
  };
  const testing::TreeEntry target{"dots/settings", testing::Content{"old"}};
  // Where the target is replaced, the link's text must be unchanged and the mode stays 664. Where
  // the link itself is replaced, the new file gets 0666 under the umask, 644, and whatever the
  // link pointed to stays as it was.
  const Case cases[] = {
      {"link to a file",
       {target, {"data/file", testing::Symlink{"../dots/settings"}}},
       Links::Follow,
       {{"data/file", "link ../dots/settings"}, {"dots/settings", "'new' 664"}}},
      {"chain of links",
       {target,
        {"data/file", testing::Symlink{"hop"}},
        {"data/hop", testing::Symlink{"../dots/settings"}}},
       Links::Follow,
       {{"data/file", "link hop"},
        {"data/hop", "link ../dots/settings"},
        {"dots/settings", "'new' 664"}}},
      {"dangling link",
       {{"dots", testing::Dir{}}, {"data/file", testing::Symlink{"../dots/gone"}}},
       Links::Follow,
       {{"data/file", "'new' 644"}, {"dots/gone", "none"}}},
      {"link to a folder",
       {{"dots", testing::Dir{}}, {"data/file", testing::Symlink{"../dots"}}},
       Links::Follow,
       {{"data/file", "'new' 644"}, {"dots", "folder"}}},
      {"link to a FIFO",
       {{"dots/fifo", testing::Fifo{}}, {"data/file", testing::Symlink{"../dots/fifo"}}},
       Links::Follow,
       {{"data/file", "'new' 644"}, {"dots/fifo", "special"}}},
      {"refused link",
       {target, {"data/file", testing::Symlink{"../dots/settings"}}},
       Links::Refuse,
       {{"data/file", "'new' 644"}, {"dots/settings", "'old' 664"}}},
  };
  for (const Case& c : cases) {
    testing::TempTree tree;
    for (const auto& entry : c.entries)
      tree.add(entry);
    // Set here because only some cases have this target. The mode has to differ from 0644, or a
    // replace that lost the old mode would pass unnoticed.
    if (tree.exists("dots/settings")) tree.chmod("dots/settings", 0664);
    const mode_t old_mask = ::umask(022);
    // Flushed, so that these cases also pass through the fsync before the rename.
    const auto r = replace_file(tree.path("data/file"), "new", 0666, Durability::Flushed, c.links);
    ::umask(old_mask);
    EXPECT_TRUE(r.ok()) << c.label;
    for (const auto& [path, what] : c.expected)
      EXPECT_EQ(held(tree.path(path)), what) << c.label << ": " << path;
    EXPECT_FALSE(has_sibling(tree)) << c.label;
  }
}

// Runs as nobody: root could write into the read-only folder.
TEST(ReplaceFileLinks, ATargetInAFolderThatCannotBeWrittenStaysAsItWas) {
  testing::TempTree tree{{"dots/settings", testing::Content{"old"}},
                         {"data/file", testing::Symlink{"../dots/settings"}}};
  // The file and the link's folder are open to everyone, which leaves the target's folder as the
  // one thing that can refuse.
  tree.chmod("dots/settings", 0666);
  tree.chmod("data", 0777);
  tree.chmod("dots", 0555);
  auto answer = testing::run_unprivileged([&] {
    // The sibling belongs in "dots", where creating it gives EACCES. The replace must report that
    // and not fall back to replacing the link, which "data" would have allowed.
    auto r = replace_file(tree.path("data/file"), "new", 0666, Durability::Plain, Links::Follow);
    return r ? std::string("written") : std::to_string(r.error().os_error);
  });
  tree.chmod("dots", 0755);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, std::to_string(EACCES));
  EXPECT_EQ(held(tree.path("data/file")), "link ../dots/settings");
  EXPECT_EQ(held(tree.path("dots/settings")), "'old' 666");
  EXPECT_FALSE(has_sibling(tree));
}

// A save killed part way leaves its sibling; the tidying knows it by the
// replace's own name pattern, and only once it is an hour old.
TEST_F(ReplaceFile, AKilledSavesSiblingIsRemovedOnceItIsOld) {
  auto killed = testing::run_in_child([&] {
    // SIGXFSZ dumps core by default; a limit of zero keeps the dying child from leaving a core
    // file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);  // SIGXFSZ ends the child mid-write
    (void)replace_file(target(), std::string(10000, 'x'), 0666);
    return std::string("written");
  });
  // The child must not get as far as its return: had it survived, the replace would have removed
  // its own sibling and nothing would be left to tidy.
  ASSERT_FALSE(killed.ok());
  const std::vector<std::string> left = tree.list();
  ASSERT_EQ(left.size(), 3u);
  // The listing is in order and '.' sorts before 'f', so the sibling stands between "data/" and
  // "data/file".
  const std::string sibling = left[1];
  // rfind from position 0 can match only at the start, so this tests that the entry begins with
  // the prefix.
  ASSERT_EQ(sibling.rfind("data/" + sibling_prefix("file"), 0), 0u) << sibling;
  remove_stale_siblings_of(target(), std::chrono::hours(1), Links::Refuse);
  EXPECT_EQ(tree.list(), left);  // as young as a save in progress
  // Ageing the file stands in for waiting; the same call as before must now remove it, so age
  // alone makes the difference.
  tree.set_age(sibling, std::chrono::hours(2));
  remove_stale_siblings_of(target(), std::chrono::hours(1), Links::Refuse);
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"data/", "data/file"}));
}

// A sibling is ".NAME", the mark and six more bytes, 24 more than NAME; a
// name over 231 bytes once gave a sibling that no folder could hold.
TEST(SiblingPrefix, CutsANameTooLongToCarryWholeToTheNamesOwnLength) {
  using testing::kFourByteChar;
  using testing::repeated;
  // Spelled out here rather than taken from the code under test, so that a changed mark fails the
  // test.
  const std::string mark = ".brumlet-partial.";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string label;
    std::string name;
    size_t name_max;
    size_t kept;  // bytes of the name before the mark
  };
  // 24 bytes come off a name that is too long, then the cut backs up to a character's start. "x",
  // 63 four-byte characters and "yz" make 255 bytes: 231 would split a character, so 229 are kept.
  // With a leading 0xFF the name is not UTF-8, and 240 bytes give exactly 216. In a folder that
  // holds 143 bytes, 119 + 24 just fits, while 120 is cut to 96.
  const Case cases[] = {
      {"short", "settings.json", 255, 13},
      {"231 ASCII: fits whole", std::string(231, 'a'), 255, 231},
      {"232 ASCII", std::string(232, 'a'), 255, 208},
      {"247 ASCII", std::string(247, 'a'), 255, 223},
      {"248 ASCII", std::string(248, 'a'), 255, 224},
      {"255 ASCII", std::string(255, 'a'), 255, 231},
      {"cut inside a four-byte character", "ab" + repeated(kFourByteChar, 59) + "cd", 255, 214},
      {"255: four-byte characters between ASCII", "x" + repeated(kFourByteChar, 63) + "yz", 255,
       229},
      {"253: an ASCII byte, then four-byte characters", "a" + repeated(kFourByteChar, 63), 255,
       229},
      {"cut between three-byte characters", repeated(euro, 80), 255, 216},
      {"not UTF-8: cut at the byte",
       std::string(1, '\xFF') + "ab" + repeated(kFourByteChar, 59) + "c", 255, 216},
      {"a folder that holds 143 bytes", std::string(119, 'a'), 143, 119},
      {"a folder that holds 143 bytes, cut", std::string(120, 'a'), 143, 96},
  };
  for (const Case& c : cases) {
    const std::string prefix = sibling_prefix(c.name, c.name_max);
    EXPECT_EQ(prefix, "." + c.name.substr(0, c.kept) + mark) << c.label;
    // Any six characters of the alphabet would do as the random end; they bring the sibling to its
    // full length for the limit below.
    const std::string sibling = prefix + "Ab3xY9";
    EXPECT_LE(sibling.size(), c.name_max) << c.label;
    EXPECT_TRUE(is_sibling_name(sibling, c.name, c.name_max)) << c.label;
  }
  // Names that differ only past the cut share their siblings' names, so only
  // the age keeps the tidying of one from another's save in progress.
  const std::string one = std::string(249, 'a') + "1";
  const std::string two = std::string(249, 'a') + "2";
  EXPECT_TRUE(is_sibling_name(sibling_prefix(two) + "Ab3xY9", one));
}

TEST(RemoveStaleFiles, TakesOnlyOldRegularFilesOfExactlyThePattern) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using testing::Content;
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(hours(2));
  // Fifty minutes lies under the age of one hour used below, so this entry must stay although its
  // name matches.
  const auto young = std::chrono::duration_cast<std::chrono::seconds>(minutes(50));
  const std::string d = "d/" + sibling_prefix("f.json");
  const std::string e = "e/" + sibling_prefix("f.json");
  // Most entries differ from a removable one in a single respect: age, a suffix of five or seven
  // characters, a '-' in it, a missing mark, another file's name. "Folder", "Linked", "Deeper" and
  // "Target" are six letters each, so those names match and only the kind of entry or the place
  // keeps them.
  testing::TempTree tree{
      testing::TreeEntry{d + "Ab3xY9", Content{""}}.age(old),
      testing::TreeEntry{d + "zz0AA1", Content{"x"}}.age(old),
      testing::TreeEntry{d + "Cd4eF5", Content{""}}.age(young),
      testing::TreeEntry{d + "Ab3xY", Content{""}}.age(old),
      testing::TreeEntry{d + "Ab3xY90", Content{""}}.age(old),
      testing::TreeEntry{d + "Ab-xY9", Content{""}}.age(old),
      testing::TreeEntry{"d/.f.json.Ab3xY9", Content{""}}.age(old),
      testing::TreeEntry{"d/" + sibling_prefix("g.json") + "Ab3xY9", Content{""}}.age(old),
      testing::TreeEntry{d + "Folder", testing::Dir{}}.age(old),
      testing::TreeEntry{d + "Linked", testing::Symlink{"../" + e + "Target"}}.age(old),
      testing::TreeEntry{"d/sub/" + sibling_prefix("f.json") + "Deeper", Content{""}}.age(old),
      testing::TreeEntry{e + "Target", Content{""}}.age(old),
  };
  remove_stale_files(
      tree.path("d"), [&](std::string_view entry) { return is_sibling_name(entry, "f.json"); },
      hours(1));
  // Just the two old regular files with a full suffix are gone. The link and its target both
  // remain, so the link was neither removed nor followed, and "d/sub" shows that the tidying does
  // not descend.
  EXPECT_EQ(tree.list(), (std::vector<std::string>{
                             "d/",
                             "d/.f.json.Ab3xY9",
                             d + "Ab-xY9",
                             d + "Ab3xY",
                             d + "Ab3xY90",
                             d + "Cd4eF5",
                             d + "Folder/",
                             d + "Linked",
                             "d/" + sibling_prefix("g.json") + "Ab3xY9",
                             "d/sub/",
                             "d/sub/" + sibling_prefix("f.json") + "Deeper",
                             "e/",
                             e + "Target",
                         }));
  // A folder that does not exist must be passed over quietly; the check is that the call returns
  // at all.
  remove_stale_files(
      tree.path("missing"), [](std::string_view) { return true; }, hours(1));
}

}  // namespace
}  // namespace brumlet
