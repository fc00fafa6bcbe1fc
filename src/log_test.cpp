/*
 * Checks the log's pure text functions against tables of input and expected output, then its files
 * through real reads and writes. The file tests share a fixture that points the environment at a
 * temporary tree, so append_log_line and the host's commands work on files there, which the tests
 * read back from disk. Because those lines carry the current time, the tests match them by pattern
 * or by length: a timestamp with a four-digit year is always 20 characters. Two tests run eight
 * threads at once to exercise the lock around rotation and append.
 */
#include "src/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "kit/files.h"
#include "src/lifetime.h"
#include "testing/fake_host.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeHost;

TEST(FormatUtcTimestamp, CountsLeapYearsByTheGregorianRule) {
  struct Case {
    uint64_t seconds;
    const char* text;
  };
  // The two 2100 cases are one second apart and go from 28 February straight to 1 March, since
  // 2100 divides by 100 but not by 400. The last case is one second after the year 9999 and needs
  // a fifth digit.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // 2000 is a leap year
      {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not
      {4107542400, "2100-03-01T00:00:00Z"},
      {1735787045, "2025-01-02T03:04:05Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(ScrubLogMessage, HidesPathsThenAddresses) {
  struct Case {
    const char* message;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"see /home/u/f.txt now", "see <path> now"},
      {"C:\\temp\\a.txt", "<path>"},
      {"and/or", "and<path>"},
      {"a / b", "a / b"},
      {"(/tmp/x)", "(<path>)"},
      {"mnt:/data", "mn<path>"},
      {":/data", ":<path>"},
      {"https://example.com/x?y done", "http<path> done"},
      {"'/a b' \"/c\"", "'<path> b' \"<path>\""},
      {"tab\t/a\xC2\xA0z", "tab\t<path>\xC2\xA0z"},  // no-break space ends a path
      {"mail ann@ex.com now", "mail <email> now"},
      {"a@b.c x", "a@b.c x"},              // 5 bytes
      {"ann@example x", "ann@example x"},  // no full stop
      {"end a.b@cd", "end <email>"},
      {"me@x/y.z", "me@x<path>"},     // cut at the slash first, then too short
      {"bob@host.org/p", "<email>"},  // judged again after the cut
      {"to\xE3\x80\x80"
       "ann@ex.com\xE3\x80\x80.",
       "to\xE3\x80\x80<email>\xE3\x80\x80."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scrub_log_message(c.message), c.scrubbed) << c.message;
}

TEST(FormatLogLine, EachEntryIsOneLine) {
  struct Case {
    const char* area;
    const char* message;
    const char* line;
  };
  // The second message carries a whole forged "[clean]" line after a line break. In the last one,
  // U+0085 is a control character written in two UTF-8 bytes and is escaped as one, TAB stays as
  // it is, and the invalid byte FF becomes U+FFFD.
  const Case cases[] = {
      {"clean", "mode=trash freed=1B", "INFO [clean] mode=trash freed=1B\n"},
      {"ui/x", "one\n2025-01-02T03:04:05Z INFO [clean] mode=trash freed=5B",
       "INFO [ui/x] one\\n2025-01-02T03:04:05Z INFO [clean] mode=trash freed=5B\n"},
      {"a\r\nb", "c\rd", "INFO [a\\r\\nb] c\\rd\n"},
      {"t", "bell\x07 tab\t del\x7F nel\xC2\x85 bad\xFF",
       "INFO [t] bell\\u0007 tab\t del\\u007F "
       "nel\\u0085 bad\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    const std::string line = format_log_line(1735787045, LogLevel::Info, c.area, c.message);
    EXPECT_EQ(line, std::string("2025-01-02T03:04:05Z ") + c.line);
    // Feeds the line to the real reader: only the entry whose own area is "clean" may count, so a
    // forged line that got through would show here as one clean too many.
    EXPECT_EQ(rebuild_from_log_text(line).cleans, std::string(c.area) == "clean" ? 1u : 0u);
  }
}

// Members are destroyed in reverse order, so the host goes first and the environment is dealt with
// before the tree it points into.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  std::string log() const {
    return read_whole_file(tree.path("config/Brumlet/brumlet.log"), 16 << 20).value_or("");
  }
  std::string older() const {
    return read_whole_file(tree.path("config/Brumlet/brumlet.log.1"), 16 << 20).value_or("<none>");
  }

  testing::TempTree tree;
  testing::ScopedEnv env;
  FakeHost host;
};

TEST_F(LogFile, AppendWritesTheTimestampLevelAreaAndScrubbedMessage) {
  append_log_line(LogLevel::Info, "clean", "removed /home/u/x for ann@example.com");
  append_log_line(LogLevel::Error, "auth", "x");
  const std::regex line(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO \\[clean\\] removed <path> for <email>\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ERROR \\[auth\\] x\n");
  // regex_match must cover the whole file, so an extra, missing or reordered line fails too.
  EXPECT_TRUE(std::regex_match(log(), line)) << log();
}

TEST_F(LogFile, RotatesOnlyPastTheLimit) {
  // The size is judged before the append: at exactly 524288 bytes the new line still joins the old
  // file, and one byte more moves that file aside first.
  for (const uint64_t size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    ::unlink(tree.path("config/Brumlet/brumlet.log.1").c_str());
    tree.add({"config/Brumlet/brumlet.log", testing::Content{std::string(size, 'x')}});
    append_log_line(LogLevel::Info, "t", "next");
    if (size == kLogRotateBytes) {
      // 35 is the 20-character timestamp plus the 15 bytes of " INFO [t] next" and its line break.
      EXPECT_EQ(log().size(), size + 35) << "not rotated at exactly the limit";
      EXPECT_EQ(older(), "<none>");
    } else {
      EXPECT_EQ(older(), std::string(size, 'x'));
      EXPECT_EQ(log().size(), 35u);
      EXPECT_TRUE(log().ends_with(" INFO [t] next\n"));
    }
  }
}

TEST_F(LogFile, EightWritersNeverInterleave) {
  // 2400 lines of at most 88 bytes make about 211 KB, well under the rotation limit, so no line
  // can be lost to a second rotation.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        append_log_line(
            LogLevel::Warn, "w",
            "writer " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, '.'));
    });
  }
  for (auto& w : writers)
    w.join();
  const std::string text = read_log_text();
  const std::regex shape("\\S{20} WARN \\[w\\] writer (\\d) line (\\d+)\\.{40}");
  std::set<std::string> seen;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Must stop the test: with npos, end + 1 wraps to 0 and the loop would start over for ever.
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.insert(m[1].str() + "/" + m[2].str());
    start = end + 1;
  }
  // Each writer and line number pair counts once in the set, so a lost line leaves it short of
  // 2400.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The rotation check and the rename belong to the same locked step as the
// append: two writers that both saw the full log must not rotate twice, or
// the second rename would replace the older generation with the fresh log.
TEST_F(LogFile, WritersMeetingAFullLogRotateItOnce) {
  constexpr int kThreads = 8;
  const std::string full(kLogRotateBytes + 1, 'x');
  for (int round = 0; round < 100; ++round) {
    ::unlink(tree.path("config/Brumlet/brumlet.log.1").c_str());
    tree.add({"config/Brumlet/brumlet.log", testing::Content{full}});
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&waiting] {
        waiting.fetch_sub(1);
        // Spins until the last thread has arrived, so that all eight reach the full log as nearly
        // together as possible.
        while (waiting.load() > 0) {
        }
        append_log_line(LogLevel::Info, "t", "next");
      });
    }
    for (auto& w : writers)
      w.join();
    ASSERT_EQ(older(), full) << "round " << round;
    // All eight lines, 280 bytes, must be in the fresh log; a second rotation would have carried
    // some of them away.
    ASSERT_EQ(log().size(), 35u * kThreads) << "round " << round;
  }
}

TEST_F(LogFile, ReadLogJoinsTheOlderGenerationFirst) {
  EXPECT_EQ(host.invoke("read_log").body, "\"\"");
  tree.add({"config/Brumlet/brumlet.log.1", testing::Content{"old\n"}});
  EXPECT_EQ(host.invoke("read_log").body, "\"old\\n\"");
  tree.add({"config/Brumlet/brumlet.log", testing::Content{"new\n"}});
  EXPECT_EQ(host.invoke("read_log").body, "\"old\\nnew\\n\"");
  // One invalid byte drops the whole current log from the answer, while the older generation is
  // still returned.
  tree.add({"config/Brumlet/brumlet.log", testing::Content{"bad \xFF\n"}});
  EXPECT_EQ(host.invoke("read_log").body, "\"old\\n\"");
}

TEST_F(LogFile, ClearLogLeavesOneLine) {
  tree.add({"config/Brumlet/brumlet.log.1", testing::Content{"old\n"}});
  tree.add({"config/Brumlet/brumlet.log", testing::Content{"new\n"}});
  EXPECT_EQ(host.invoke("clear_log").body, "null");
  EXPECT_EQ(older(), "<none>");
  EXPECT_TRUE(std::regex_match(log(), std::regex("\\S{20} INFO \\[log\\] cleared by the user\n")))
      << log();
}

TEST_F(LogFile, LogFromUiMapsTheLevelAndKeepsTheArea) {
  struct Case {
    const char* level;
    const char* text;
  };
  // Level names match by exact case, and anything else, even an empty string, is logged as INFO.
  const Case cases[] = {
      {"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"},
      {"Warn", "INFO"}, {"", "INFO"},       {"WARN", "INFO"},
  };
  for (const auto& c : cases) {
    ::unlink(tree.path("config/Brumlet/brumlet.log").c_str());
    const ordered_json args{{"level", c.level}, {"area", "a/b"}, {"message", "at /x"}};
    EXPECT_EQ(host.invoke("log_from_ui", args.dump()).body, "null");
    // Skips the 20-character timestamp and the space after it.
    EXPECT_EQ(log().substr(21), std::string(c.text) + " [ui/a/b] at <path>\n") << c.level;
  }
  ::unlink(tree.path("config/Brumlet/brumlet.log").c_str());
  // Without a message the command fails and must not even create the log file.
  EXPECT_FALSE(host.invoke("log_from_ui", R"({"level":"warn","area":"a"})").ok);
  EXPECT_FALSE(tree.exists("config/Brumlet/brumlet.log"));
}

}  // namespace
}  // namespace brumlet
