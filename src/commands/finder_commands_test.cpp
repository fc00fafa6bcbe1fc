/*
 * Sends the two scan commands and default_scan_root through the dispatcher against temporary trees
 * and checks the reply text, the remembered roots and the cancellation flag. FinderScans points
 * the environment into its tree before setup_core registers the state; tests then prime that state
 * with "/previous" and a set flag, so that a change and the lack of one both show. ProbeHost looks
 * at the same state from inside a running job. Checks that need another identity or a lost working
 * folder run through helpers that hand a string back for comparison.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/commands/bodies.h"
#include "src/commands/dispatcher.h"
#include "testing/fake_host.h"
#include "testing/in_child.h"
#include "testing/scoped_env.h"
#include "testing/stub_host.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::FakeHost;
using testing::Symlink;
using testing::TempTree;

// With a null buffer realpath allocates the result, which is freed here after the copy. A path
// that does not resolve gives an empty string, and free accepts the null pointer.
std::string canonical(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  std::string s = p ? p : "";
  ::free(p);
  return s;
}

// The working folder belongs to the whole process, so it has to be put back before another test
// uses a relative path.
class ScopedCwd {
 public:
  // The initializer runs before the body, so old_ holds the absolute path of the previous folder;
  // a relative one would no longer lead back after chdir.
  explicit ScopedCwd(const std::string& dir) : old_(canonical(".")) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// Looks at the shared state when a job sends its first event, and can set
// the cancellation flag then, as a page's cancel_scan during the walk would.
class ProbeHost final : public testing::StubHost {
 public:
  // Only the first event samples the roots and may set the flag; later ones return at once, so the
  // sample shows the state early in the walk. The lock covers the counter and the sampled fields.
  bool emit(std::string_view, const ordered_json&) override {
    std::lock_guard lock(mutex_);
    if (events_++ > 0) return true;
    auto state = registered_state();
    duplicates_root_during_job = state->duplicates_root.get();
    large_files_root_during_job = state->large_files_root.get();
    if (cancel_on_first_event) state->cancel->store(true);
    return true;
  }

  // Blocks until the command has answered. The promise is shared with the responder's callback, so
  // it lives as long as either side needs it. The command name is copied into the call, not moved,
  // because the failure message still prints it.
  Answer invoke(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    PageCall call{command, std::move(args),
                  Responder([answer](Answer a) { answer->set_value(std::move(a)); })};
    EXPECT_TRUE(invoke_dispatch(*this, call)) << command;
    return answer->get_future().get();
  }

  // Has to be set before invoke, since the job reads it at its first event.
  bool cancel_on_first_event = false;
  // Both samples stay empty when no event arrives, so comparing them with the expected root also
  // proves that the job sent one.
  std::optional<std::string> duplicates_root_during_job;
  std::optional<std::string> large_files_root_during_job;

 private:
  std::mutex mutex_;
  int events_ = 0;
};

class FinderScans : public ::testing::Test {
 protected:
  // The variables come first, because setup_core is to find the temporary home and config folders
  // and not those of the user running the tests.
  void SetUp() override {
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
    ASSERT_TRUE(setup_core(host).ok());
    state = host.registered_state();
  }
  // The runtime is shared between tests. Work left on it must end before the members below are
  // destroyed and the tree and environment go away.
  void TearDown() override { Runtime::shared().wait_idle(); }

  TempTree tree;
  testing::ScopedEnv env;
  FakeHost host;
  std::shared_ptr<AppState> state;
};

// Enough files for the walk to send progress (every 256th for duplicates,
// every 512th for large files).
void add_many_files(TempTree& tree, const std::string& folder) {
  // 600 files pass the 256 mark twice and the 512 mark once, so either scan sends at least one
  // progress event.
  for (int i = 0; i < 600; ++i)
    tree.add({folder + "/" + std::to_string(i), 1024});
}

TEST(DefaultScanRoot, IsTheHomeFolderAsText) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  struct Case {
    std::optional<std::string> home;
    std::string reply;
  };
  // Replies are JSON text, hence the inner quotes. The lone byte FF comes back as EF BF BD, the
  // UTF-8 form of U+FFFD. An empty HOME counts like an unset one: both fall back to the folder in
  // the user's password entry.
  const Case cases[] = {
      {"/home/ann", "\"/home/ann\""},
      {"/home/a\xFFz", "\"/home/a\xEF\xBF\xBDz\""},  // not UTF-8: replaced
      {"", std::string("\"") + me->pw_dir + "\""},
      {std::nullopt, std::string("\"") + me->pw_dir + "\""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("HOME", c.home);
    FakeHost host;
    const Answer a = host.invoke("default_scan_root");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, c.reply) << c.home.value_or("(unset)");
  }
}

TEST(DefaultScanRoot, IsEmptyWithoutAnyHomeFolder) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::ScopedEnv env;
    env.set("HOME", home);
    // This identity has no password entry, so with HOME empty or unset no source for a home folder
    // is left. The command still answers ok, with an empty string and not an error.
    auto got = testing::run_unprivileged(
        [] {
          FakeHost host;
          const Answer a = host.invoke("default_scan_root");
          return std::string(a.ok ? "ok " : "error ") + a.body;
        },
        testing::Identity::NoPasswordEntry);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "ok \"\"");
  }
}

// Every root goes through the same check: the remembered root changes only
// for a folder, and the flag is cleared either way.
TEST_F(FinderScans, TheRootMustNameAFolderAndIsMadeCanonical) {
  tree.add({"real/inner/x", 10});
  tree.add({"afile", 10});
  tree.add({"link", Symlink{"real"}});
  tree.add({"deep", Symlink{"real/inner"}});
  tree.add({"filelink", Symlink{"afile"}});
  tree.add({"dangling", Symlink{"nowhere"}});
  const std::string real = canonical(tree.path("real"));
  // The relative roots in the cases below resolve against the tree's root.
  ScopedCwd cwd(tree.root());
  struct Case {
    std::string root;
    std::string canonical;  // empty: refused with "{root} is not a folder"
  };
  // An empty canonical marks a refusal. In "deep/..", deep leads to real/inner, so its parent is
  // real; shortening the text first would give the tree's root instead.
  const Case cases[] = {
      {tree.path("missing"), ""},
      {tree.path("afile"), ""},
      {"", ""},
      {tree.path("filelink"), ""},
      {tree.path("dangling"), ""},
      {tree.path("real") + std::string("\0x", 2), ""},  // not cut short at the NUL
      {tree.path("link"), real},
      {tree.path("real/"), real},
      {"real", real},     // relative: against the working folder
      {"deep/..", real},  // ".." after the link's target, not beside the link
      {"./link/inner/..", real},
  };
  for (const char* command : {"scan_duplicates", "scan_large_files"}) {
    auto& slot = std::string_view(command) == "scan_duplicates" ? state->duplicates_root
                                                                : state->large_files_root;
    for (const auto& c : cases) {
      // The old value and the set flag are renewed for each case; otherwise the result of the case
      // before could pass for this one's.
      slot.set("/previous");
      state->cancel->store(true);
      const Answer a = host.invoke(command, ordered_json{{"root", c.root}}.dump());
      EXPECT_FALSE(state->cancel->load()) << command << " " << c.root;
      if (c.canonical.empty()) {
        EXPECT_FALSE(a.ok) << command << " " << c.root;
        EXPECT_EQ(a.body, c.root + " is not a folder");
        EXPECT_EQ(slot.get(), "/previous");
      } else {
        ASSERT_TRUE(a.ok) << command << " " << c.root << ": " << a.body;
        EXPECT_EQ(parse_strict_json(a.body).value()["root"], c.canonical) << c.root;
        EXPECT_EQ(slot.get(), c.canonical) << c.root;
      }
    }
  }
  // These trees hold far fewer files than one progress step, so even the accepted roots send no
  // event.
  EXPECT_TRUE(host.records("emit").empty());
}

TEST(ResolveScanRoot, AFolderThatCannotBeExaminedIsNotAFolder) {
  TempTree tree{{"shut/inside/x", 10}};
  // With mode 0700 only the owner can pass through "shut". For the unprivileged identity stat
  // already fails, so the answer is the "not a folder" text and not a permission message from
  // realpath.
  tree.chmod("shut", 0700);
  const std::string root = tree.path("shut/inside");
  auto got = testing::run_unprivileged([&] {
    auto r = resolve_scan_root(root);
    return r ? "ok " + *r : "error " + r.error();
  });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "error " + root + " is not a folder");
}

// A working folder that was removed is still a folder to stat, but it has
// no path left to resolve.
TEST(ResolveScanRoot, AFolderWithoutAPathAnswersTheSystemsMessage) {
  // Runs in a child because the process loses its working folder. Each failed preparation returns
  // its own text, so it cannot be taken for the expected error.
  auto got = testing::run_in_child([] {
    TempTree tree{{"gone/x", 1}};
    const std::string gone = tree.path("gone");
    if (::chdir(gone.c_str()) != 0) return std::string("chdir failed");
    ::unlink((gone + "/x").c_str());
    // rmdir takes only an empty folder, which is why x is unlinked first.
    if (::rmdir(gone.c_str()) != 0) return std::string("rmdir failed");
    auto r = resolve_scan_root(".");
    return r ? "ok " + *r : "error " + r.error();
  });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "error No such file or directory (os error 2)");
}

TEST_F(FinderScans, RepliesAreTheFindersRecordsForTheCanonicalRoot) {
  // a and b hold the same 2048 bytes, so one copy counts as wasted: wastedBytes is 2048, not 4096.
  // c has no twin, and the link to it is not counted, which leaves three scanned files.
  const std::string same(2048, 'x');
  tree.add({"data/a", Content{same}});
  tree.add({"data/b", Content{same}});
  tree.add({"data/c", 3000});
  tree.add({"data/link", Symlink{"c"}});
  tree.add({"via", Symlink{"data"}});
  const std::string r = canonical(tree.path("data"));

  Answer a = host.invoke("scan_duplicates", ordered_json{{"root", tree.path("via")}}.dump());
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, R"({"root":")" + r + R"(","scannedFiles":3,"wastedBytes":2048,"groups":)" +
                        R"([{"bytesEach":2048,"paths":[")" + r + R"(/a",")" + r + R"(/b"]}]})");

  // With a limit of 2500 only c, at 3000 bytes, is listed. totalBytes covers the listed files
  // alone, while scannedFiles still counts all three.
  a = host.invoke("scan_large_files",
                  ordered_json{{"root", tree.path("via")}, {"minBytes", 2500}}.dump());
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, R"({"root":")" + r + R"(","scannedFiles":3,"totalBytes":3000,"files":)" +
                        R"([{"path":")" + r + R"(/c","name":"c","bytes":3000,)" +
                        R"("modifiedDaysAgo":0,"kind":"Other"}]})");
}

TEST_F(FinderScans, MinBytesDefaultsToFiftyMebibytes) {
  tree.add({"data/at", 0});
  tree.add({"data/below", 0});
  tree.add({"data/small", 1});
  // 50 * 1024 * 1024 is 52428800. truncate sets the size without writing the data, so the two big
  // files cost next to no disk space.
  ASSERT_EQ(::truncate(tree.path("data/at").c_str(), 52428800), 0);
  ASSERT_EQ(::truncate(tree.path("data/below").c_str(), 52428799), 0);
  const auto names = [&](const std::string& args) {
    const Answer a = host.invoke("scan_large_files", args);
    EXPECT_TRUE(a.ok) << a.body;
    std::vector<std::string> got;
    const auto reply = parse_strict_json(a.body).value();
    for (const auto& f : reply["files"])
      got.push_back(f["name"]);
    return got;
  };
  const std::string root = tree.path("data");
  using Names = std::vector<std::string>;
  // The limit is inclusive: "at" has exactly the default size and is listed, "below" is one byte
  // short and is not.
  EXPECT_EQ(names(ordered_json{{"root", root}}.dump()), Names{"at"});
  // A null minBytes counts as a missing one, so the default applies.
  EXPECT_EQ(names(ordered_json{{"root", root}, {"minBytes", nullptr}}.dump()), Names{"at"});
  // Zero is a value of its own and does not fall back to the default, so even the one-byte file
  // appears.
  EXPECT_EQ(names(ordered_json{{"root", root}, {"minBytes", 0}}.dump()),
            (Names{"at", "below", "small"}));
}

// The root is remembered before the walk starts, so a cancelled scan still
// fences the next clean to it, and the events reach the page first.
TEST(FinderScanJobs, TheRootIsRememberedBeforeTheJobAndKeptWhenCancelled) {
  TempTree tree;
  testing::ScopedEnv env;
  env.set("HOME", tree.root());
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  add_many_files(tree, "many");
  const std::string root = canonical(tree.path("many"));
  for (const bool cancel : {false, true}) {
    for (const char* command : {"scan_duplicates", "scan_large_files"}) {
      // A new host for each round restarts the event count, so the first event of every scan is
      // sampled.
      ProbeHost host;
      ASSERT_TRUE(setup_core(host).ok());
      auto state = host.registered_state();
      state->duplicates_root.set("/previous");
      state->large_files_root.set("/previous");
      host.cancel_on_first_event = cancel;
      const Answer a = host.invoke(command, ordered_json{{"root", root}}.dump());
      const bool dups = std::string_view(command) == "scan_duplicates";
      SCOPED_TRACE(std::string(command) + (cancel ? " cancelled" : ""));
      // Only the sample taken during the job proves the order; the check after the reply would
      // also pass if the root were stored at the end.
      EXPECT_EQ(dups ? host.duplicates_root_during_job : host.large_files_root_during_job, root);
      EXPECT_EQ(dups ? state->duplicates_root.get() : state->large_files_root.get(), root);
      // the other kind's root is not touched
      EXPECT_EQ(dups ? state->large_files_root.get() : state->duplicates_root.get(), "/previous");
      if (cancel) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, "operation cancelled");
      } else {
        ASSERT_TRUE(a.ok) << a.body;
        EXPECT_EQ(parse_strict_json(a.body).value()["scannedFiles"], 600);
      }
      Runtime::shared().wait_idle();
    }
  }
}

// Arguments are read before anything else: a bad one leaves the flag set
// and both roots as they were.
TEST_F(FinderScans, ArgumentErrorsChangeNothing) {
  tree.add({"data/x", 10});
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // The third case has a valid minBytes but names root in its error, since root is read first. In
  // the last two the root is good, yet a bad minBytes alone stops the command.
  const Case cases[] = {
      {"scan_duplicates", "",
       "invalid args `root` for command `scan_duplicates`: command scan_duplicates missing "
       "required key root"},
      {"scan_duplicates", R"({"root":7})",
       "invalid args `root` for command `scan_duplicates`: invalid type: integer `7`, expected a "
       "string"},
      {"scan_large_files", R"({"minBytes":0})",
       "invalid args `root` for command `scan_large_files`: command scan_large_files missing "
       "required key root"},
      {"scan_large_files", ordered_json{{"root", tree.path("data")}, {"minBytes", "5"}}.dump(),
       "invalid args `minBytes` for command `scan_large_files`: invalid type: string \"5\", "
       "expected u64"},
      {"scan_large_files", ordered_json{{"root", tree.path("data")}, {"minBytes", -1}}.dump(),
       "invalid args `minBytes` for command `scan_large_files`: invalid type: integer `-1`, "
       "expected u64"},
  };
  for (const auto& c : cases) {
    state->duplicates_root.set("/previous");
    state->large_files_root.set("/previous");
    // prepare_scan would clear this flag, so finding it still set afterwards shows that the body
    // never got that far.
    state->cancel->store(true);
    const Answer a = host.invoke(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.error);
    EXPECT_TRUE(state->cancel->load()) << c.args;
    EXPECT_EQ(state->duplicates_root.get(), "/previous");
    EXPECT_EQ(state->large_files_root.get(), "/previous");
  }
}

// setup_core is left out on purpose, so app_state fails and prepare_scan answers before it looks
// at the root. "/" is a real folder, which rules the root out as the cause of the error.
TEST(FinderScanJobs, WithoutTheStateNothingRuns) {
  FakeHost host;
  for (const char* command : {"scan_duplicates", "scan_large_files"}) {
    const Answer a = host.invoke(command, R"({"root":"/"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, std::string("state not registered: command `") + command +
                          "` needs the application state");
  }
  EXPECT_TRUE(host.records("emit").empty());
}

}  // namespace
}  // namespace brumlet
