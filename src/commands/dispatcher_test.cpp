/*
 * Checks the dispatcher from name lookup to the recorded answer. The Dispatch fixture sends table
 * rows and probe commands through a fake host whose records show the order, thread and content of
 * events and answers. Argument tests call read_arguments directly and compare whole error texts.
 * The cancel test has its own host, which holds tasks back until released, so the test decides
 * when they start. Tasks refer to the host and the command row, so they must finish before either
 * goes out of scope.
 */
#include "src/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/commands/bodies.h"
#include "testing/fake_host.h"
#include "testing/fake_program.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/stub_host.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeHost;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  // Spawned tasks hold a reference to host, so the shared runtime has to run dry before the
  // members are destroyed.
  void TearDown() override { Runtime::shared().wait_idle(); }

  testing::TempTree tree;
  testing::ScopedEnv env;
  FakeHost host;
};

TEST(CommandTexts, Format) {
  EXPECT_EQ(
      invalid_args_text("paths", "clean_files", "invalid type: string \"a\", expected a sequence"),
      "invalid args `paths` for command `clean_files`: invalid type: string \"a\", expected a "
      "sequence");
}

TEST_F(Dispatch, TheTableHoldsThirtyNineDistinctPageCommands) {
  std::set<std::string_view> names;
  for (const auto& def : command_table()) {
    // A repeated name adds nothing to the set, so 39 rows with one pair alike would count 38. Rows
    // with the test: prefix are left out of the count but still need a body.
    if (!def.name.starts_with("test:")) names.insert(def.name);
    EXPECT_NE(def.body, nullptr) << def.name << " has no body";
  }
  EXPECT_EQ(names.size(), 39u);
}

TEST_F(Dispatch, NamesMatchExactly) {
  struct Case {
    const char* name;
    bool served;
  };
  const Case cases[] = {
      {"app_version", true},   {"App_version", false},  // case differs
      {"app_version ", false},                          // trailing blank
      {"app_versio", false},   {"", false},
      {"nope", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_command(c.name) != nullptr, c.served) << c.name;
    // Lookup and full call are checked side by side: the dispatcher itself only returns false for
    // an unknown name, and the not-found text has to come from its caller.
    const Answer a = host.invoke(c.name);
    if (c.served) {
      EXPECT_TRUE(a.ok) << c.name;
    } else {
      EXPECT_EQ(a.body, std::string("Command ") + c.name + " not found");
    }
  }
}

// Argument reading against the table's rows: the first failing argument
// decides.
TEST_F(Dispatch, ArgumentsAreReadInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* command;
    std::variant<std::string, RawBody> args;
    const char* error;  // empty: read fine
  };
  // Duplicate keys and a payload that is no map are refused before any argument is read. After
  // that the table's order decides: with only a bad minBytes given, the missing root is reported,
  // because root comes first. Unknown keys such as extra pass, since the reader looks up only the
  // keys in the table.
  const Case cases[] = {
      {"log_from_ui", "",
       "invalid args `level` for command `log_from_ui`: command log_from_ui missing required key "
       "level"},
      {"log_from_ui", R"({"level":"info","message":"m"})",
       "invalid args `area` for command `log_from_ui`: command log_from_ui missing required key "
       "area"},
      {"log_from_ui", R"({"level":1})",
       "invalid args `level` for command `log_from_ui`: invalid type: integer `1`, expected a "
       "string"},
      {"log_from_ui", R"({"level":"info","area":null,"message":"m"})",
       "invalid args `area` for command `log_from_ui`: invalid type: null, expected a string"},
      {"log_from_ui", R"({"level":"a","area":"b","message":"c","level":"d"})",
       "invalid args `level` for command `log_from_ui`: duplicate field `level`"},
      // used to name the first argument, `level`, whatever key was repeated
      {"log_from_ui", R"({"level":"a","area":"b","message":"c","message":"d"})",
       "invalid args `message` for command `log_from_ui`: duplicate field `message`"},
      {"save_settings", R"({"newSettings":{"reminders":true,"reminders":false}})",
       "invalid args `newSettings` for command `save_settings`: duplicate field `reminders`"},
      {"log_from_ui", R"([1,2,3])",
       "invalid args `level` for command `log_from_ui`: invalid type: sequence, expected a map"},
      {"log_from_ui", RawBody{"abc"},
       "invalid args `level` for command `log_from_ui`: command log_from_ui expected key level in "
       "a JSON object, got a raw body"},
      {"log_from_ui", R"({"level":"info","area":"a","message":"m","extra":[]})", ""},
      {"scan_large_files", R"({"root":"/x"})", ""},
      {"scan_large_files", R"({"root":"/x","minBytes":null})", ""},
      {"scan_large_files", R"({"root":"/x","minBytes":-1})",
       "invalid args `minBytes` for command `scan_large_files`: invalid type: integer `-1`, "
       "expected u64"},
      {"scan_large_files", R"({"root":"/x","minBytes":1.5})",
       "invalid args `minBytes` for command `scan_large_files`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"scan_large_files", R"({"minBytes":-1})",
       "invalid args `root` for command `scan_large_files`: command scan_large_files missing "
       "required key root"},
      {"clean_files", R"({"paths":"/a","mode":"trash","scope":"junk"})",
       "invalid args `paths` for command `clean_files`: invalid type: string \"/a\", expected a "
       "sequence"},
      {"start_sign_in", "", ""},
      {"start_sign_in", R"({"openBrowser":"yes"})",
       "invalid args `openBrowser` for command `start_sign_in`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"cancel_scan", RawBody{"x"}, ""},  // no arguments: nothing is read
      {"test:emit_then_reply", R"({"count":"3","delayMs":0})",
       "invalid args `count` for command `test:emit_then_reply`: invalid type: string \"3\", "
       "expected u64"},
  };
  for (const auto& c : cases) {
    const CommandDef* def = find_command(c.command);
    ASSERT_NE(def, nullptr) << c.command;
    auto args = read_arguments(*def, c.args);
    if (*c.error == '\0') {
      EXPECT_TRUE(args.ok()) << c.command << ": " << (args ? "" : args.error());
    } else {
      ASSERT_FALSE(args.ok()) << c.command;
      EXPECT_EQ(args.error(), c.error);
    }
  }
  // Missing and null alike: the optional argument is simply not given.
  auto args = read_arguments(*find_command("scan_large_files"), R"({"root":"/x","minBytes":null})");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->maybe<uint64_t>("minBytes"), std::nullopt);
  args = read_arguments(*find_command("scan_large_files"), R"({"root":"/x","minBytes":7})");
  ASSERT_TRUE(args.ok());
  // maybe casts to exactly uint64_t and throws on another stored type, so this also pins the type
  // the reader stores, not just the 7.
  EXPECT_EQ(args->maybe<uint64_t>("minBytes"), 7u);
}

TEST_F(Dispatch, TheExplanationQueriesAreReadAsRecords) {
  const CommandDef& def = *find_command("explain_rows");
  struct Case {
    const char* args;
    const char* reason;  // empty: read fine
  };
  // A query may be a map or a list in field order. A list of two passes, so the last field may be
  // left out, but lists of 0 or 4 fail, as does a map without context. The repeated path is caught
  // by the strict parser, which names queries as the argument it lies in; the other failures come
  // from the argument's own reader.
  const Case cases[] = {
      {R"({"queries":[]})", ""},
      {R"({"queries":[{"context":"cache","names":["a"],"path":"/p","other":1}]})", ""},
      {R"({"queries":[{"context":"file"}, ["startup", ["x.desktop"]]]})", ""},
      {R"({"queries":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"queries":[{"names":[]}]})", "missing field `context`"},
      {R"({"queries":[{"context":"a","path":"/p","path":"/q"}]})", "duplicate field `path`"},
      {R"({"queries":[[]]})", "invalid length 0, expected struct Query with 3 elements"},
      {R"({"queries":[["a",[],"",1]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"queries":[{"context":"a","names":"n"}]})",
       "invalid type: string \"n\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto args = read_arguments(def, std::string(c.args));
    if (*c.reason == '\0') {
      EXPECT_TRUE(args.ok()) << c.args << ": " << (args ? "" : args.error());
    } else {
      ASSERT_FALSE(args.ok()) << c.args;
      EXPECT_EQ(args.error(),
                std::string("invalid args `queries` for command `explain_rows`: ") + c.reason);
    }
  }
}

TEST_F(Dispatch, ExplainRowsAnswersOneElementPerQuery) {
  const Answer a = host.invoke(
      "explain_rows",
      R"({"queries":[{"context":"nope"},{"context":"cache","names":["thumbnails"],"path":""}]})");
  ASSERT_TRUE(a.ok) << a.body;
  const auto rows = parse_strict_json(a.body).value();
  // The unknown context keeps its place as null, so rows[1] still belongs to the second query.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_null());
  EXPECT_EQ(rows[1]["id"], "linux-thumbnails");
  EXPECT_EQ(host.invoke("explain_rows", R"({"queries":[]})").body, "[]");

  // On a value not yet read, the command forms its own argument error.
  auto unread = explain_rows(parse_strict_json(R"([["cache",["thumbnails"]]])").value());
  ASSERT_TRUE(unread.ok()) << unread.error();
  EXPECT_EQ((*unread)[0]["id"], "linux-thumbnails");
  auto bad = explain_rows(ordered_json("cache"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `queries` for command `explain_rows`: invalid type: string \"cache\", "
            "expected a sequence");
}

TEST_F(Dispatch, AMainRouteCommandHasAnsweredWhenDispatchReturns) {
  PageCall call = host.make_call("get_settings");
  ASSERT_TRUE(invoke_dispatch(host, call));
  // There is no wait before this read: if the command ran as a task, its answer might not be
  // recorded yet.
  const auto answers = host.records("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].detail["ok"].get<bool>());
  EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
}

TEST_F(Dispatch, AJobRouteCommandAnswersLaterFromAnotherThreadAfterItsEvents) {
  PageCall call = host.make_call("test:emit_then_reply", R"({"count":3,"delayMs":300})");
  ASSERT_TRUE(invoke_dispatch(host, call));
  // The 300 ms delay keeps the job busy while this runs; without it the answer could already be
  // in.
  EXPECT_TRUE(host.records("answer").empty());
  host.wait_for_answers(1);
  const auto records = host.records();
  ASSERT_EQ(records.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].what, "emit");
    EXPECT_EQ(records[i].name, "test-progress");
    EXPECT_EQ(records[i].detail, (ordered_json{{"index", i}}));
    EXPECT_NE(records[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(records[3].what, "answer");
  EXPECT_EQ(records[3].detail, (ordered_json{{"ok", true}, {"body", "3"}}));
  EXPECT_NE(records[3].thread, std::this_thread::get_id());
}

TEST_F(Dispatch, FourJobsRunSideBySide) {
  for (int i = 0; i < 4; ++i) {
    PageCall call = host.make_call("test:emit_then_reply", R"({"count":2,"delayMs":1000})");
    ASSERT_TRUE(invoke_dispatch(host, call));
  }
  host.wait_for_answers(4);
  // Run one after another, a job's second event would come before the next
  // job's first.
  const auto events = host.records("emit");
  ASSERT_EQ(events.size(), 8u);
  // Side by side, the first four events are the four jobs' index 0. Run in turn, they would come
  // as 0, 1, 0, 1, and events[1] would fail.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(events[i].detail["index"], 0) << i;
  std::set<std::thread::id> threads;
  for (const auto& e : events)
    threads.insert(e.thread);
  EXPECT_EQ(threads.size(), 4u);
}

void throws_runtime_error(Command&) {
  throw std::runtime_error("disk on fire");
}
void throws_empty_error(Command&) {
  throw std::runtime_error("");
}
// An int is no std::exception, so this reaches the catch-all handler, which has no text to pass
// on.
void throws_other(Command&) {
  throw 42;
}
void answers_twice(Command& c) {
  c.responder.ok(1);
  c.responder.error("second");
}
void forgets(Command&) {}

TEST_F(Dispatch, EveryCallIsAnsweredExactlyOnce) {
  struct Case {
    Body body;
    Answer expected;
  };
  const Case cases[] = {
      {throws_runtime_error, {false, "disk on fire"}},
      {throws_empty_error, {false, "command failed"}},
      {throws_other, {false, "command failed"}},
      {answers_twice, {true, "1"}},
  };
  // Records pile up over the whole test, so the wait and the size check use a running total: 2
  // routes by 4 bodies makes 8, and the body that forgets makes 9.
  size_t answered = 0;
  for (const Route route : {Route::Main, Route::Task}) {
    for (const auto& c : cases) {
      const CommandDef def{"probe", route, {}, c.body};
      PageCall call = host.make_call("probe");
      dispatch_command(host, def, call);
      host.wait_for_answers(++answered);
      // Once the runtime is idle, no late second answer can arrive, so the size check is final.
      // The task also refers to the local def, which must not go out of scope before it ends.
      Runtime::shared().wait_idle();
      const auto answers = host.records("answer");
      ASSERT_EQ(answers.size(), answered);
      EXPECT_EQ(answers.back().detail["ok"], c.expected.ok);
      EXPECT_EQ(answers.back().detail["body"], c.expected.body);
    }
  }
  // A body that returns without answering: the responder answers as it goes.
  const CommandDef def{"probe", Route::Main, {}, forgets};
  PageCall call = host.make_call("probe");
  // dispatch_command moves the call into a local of its own, so the unused responder is destroyed,
  // and has answered, before it returns; no wait is needed.
  dispatch_command(host, def, call);
  const auto answers = host.records("answer");
  ASSERT_EQ(answers.size(), answered + 1);
  EXPECT_EQ(answers.back().detail["body"], "command ended without a reply");
}

TEST_F(Dispatch, RepliesWithInvalidUtf8AreMadeLossy) {
  std::vector<Answer> got;
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    r.error("bad \xFF byte");
  }
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    r.ok(ordered_json("x\xC3"));
  }
  ASSERT_EQ(got.size(), 2u);
  // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that is cut short. Each becomes
  // U+FFFD, the bytes EF BF BD, and the text around it survives.
  EXPECT_EQ(got[0].body, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(got[1].body, "\"x\xEF\xBF\xBD\"");
}

TEST_F(Dispatch, CancelScanSetsTheSharedFlag) {
  // Runs before setup_core on purpose: no state is registered yet, and the same command succeeds
  // afterwards.
  EXPECT_EQ(host.invoke("cancel_scan").body,
            "state not registered: command `cancel_scan` needs "
            "the application state");
  ASSERT_TRUE(setup_core(host).ok());
  auto state = host.registered_state();
  const Answer a = host.invoke("cancel_scan");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(state->cancel->load());
}

// Keeps the command tasks it is given until released, as a loaded machine
// keeps a new worker thread from running.
class HeldTasks final : public Runtime {
 public:
  // Receives the work dispatch_command spawns through host.runtime(), so a command is accepted and
  // numbered while its work waits.
  void spawn_task(Work work) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(work));
  }
  void release() {
    std::vector<Work> held;
    {
      std::lock_guard lock(mutex_);
      // The lock covers only the swap, so a started task can call spawn_task without waiting for
      // the loop below; work added after the swap stays held until the next release.
      held.swap(held_);
    }
    // The qualified call starts the work for real. Unqualified, it would reach the override above
    // and put the work back in held_.
    for (Work& work : held)
      Runtime::spawn_task(std::move(work));
  }

 private:
  std::mutex mutex_;
  std::vector<Work> held_;
};

// Hands out the holding runtime and drops emitted events, since the test looks only at answers and
// files.
class HeldTasksHost final : public testing::StubHost {
 public:
  bool emit(std::string_view, const ordered_json&) override { return true; }
  Runtime& runtime() override { return tasks; }
  HeldTasks tasks;
};

// The promise is shared with the callback, so it lives on when the answer comes from a task after
// this function has returned. On the main route the value is set before get_future is called,
// which is allowed. A second answer would make set_value throw.
std::future<Answer> dispatch(Host& host, std::string command, std::string args = "") {
  auto answer = std::make_shared<std::promise<Answer>>();
  PageCall call{std::move(command), std::move(args),
                Responder([answer](Answer a) { answer->set_value(std::move(a)); })};
  EXPECT_TRUE(invoke_dispatch(host, call));
  return answer->get_future();
}

// A cancel_scan that came after a scan or clean was asked for used to be
// undone when that call's task started late and cleared the flag; one that
// came before is still forgotten.
TEST(CancelOrder, ACancelStopsTheCallsBeforeItWhenTheirTasksStartLate) {
  testing::TempTree tree;
  tree.add({"home/.cache/app/blob", 2048});
  tree.add({"home/data/a", 2048});
  tree.add({"home/data/b", 2048});
  tree.add({"tmp", testing::Dir{}});
  testing::ScopedEnv env;
  env.set("HOME", tree.path("home"))
      .set("XDG_CONFIG_HOME", tree.path("config"))
      .set("TMPDIR", tree.path("tmp"))
      .unset("XDG_CACHE_HOME")
      .unset("CARGO_HOME")
      .set("BRUMLET_TEST_SECRET_STORE", "none");
  testing::FakeServices fakes;
  fakes.point_at(env);
  testing::FakeProgram ps{"ps", "echo '/usr/bin/bash'"};
  HeldTasksHost host;
  ASSERT_TRUE(setup_core(host).ok());

  const std::string data = tree.path("home/data");
  const std::string blob = tree.path("home/.cache/app/blob");
  const struct {
    const char* command;
    std::string args;
  } cases[] = {
      {"scan_junk", ""},
      {"scan_duplicates", ordered_json{{"root", data}}.dump()},
      {"scan_large_files", ordered_json{{"root", data}, {"minBytes", 0}}.dump()},
      {"clean_files",
       ordered_json{{"paths", {blob}}, {"mode", "permanent"}, {"scope", "junk"}}.dump()},
  };
  // The order of the rounds matters: the first cancels its clean and must leave the blob alone,
  // and the second deletes it. Reversed, the file would be gone before the round that expects to
  // find it.
  for (const bool cancel_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + (cancel_first ? " after a cancel" : " then a cancel"));
      std::future<Answer> answer;
      if (cancel_first) {
        // get() returns while tasks are still held, which works only because cancel_scan is
        // answered without one.
        EXPECT_EQ(dispatch(host, "cancel_scan").get().body, "null");
        answer = dispatch(host, c.command, c.args);
      } else {
        // The call is numbered here, not when its task starts. Taken as 5 with the cancel as 6, it
        // has to stop; with the cancel as 5 and the call as 6, it has to run.
        answer = dispatch(host, c.command, c.args);
        EXPECT_EQ(dispatch(host, "cancel_scan").get().body, "null");
      }
      host.tasks.release();
      const Answer a = answer.get();
      if (cancel_first) {
        EXPECT_TRUE(a.ok) << a.body;
      } else {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, "operation cancelled");
      }
    }
    // Looks at the file as well as the answer, since a clean could report a cancel after it had
    // already deleted something.
    EXPECT_EQ(tree.exists("home/.cache/app/blob"), !cancel_first);
  }
  // wait_idle comes from the base class, which knows nothing of held_, so leftovers are released
  // first. Both steps must come before the host the tasks refer to is destroyed.
  host.tasks.release();
  host.tasks.wait_idle();
}

TEST_F(Dispatch, CanSelfUpdateFollowsAppImageAtEveryCall) {
  // The variable changes between calls on one host, so an answer remembered from the first call
  // would fail the later checks.
  env.unset("APPIMAGE");
  EXPECT_EQ(host.invoke("can_self_update").body, "false");
  env.set("APPIMAGE", "");
  EXPECT_EQ(host.invoke("can_self_update").body, "true");
  env.set("APPIMAGE", "/opt/Brumlet.AppImage");
  EXPECT_EQ(host.invoke("can_self_update").body, "true");
}

TEST_F(Dispatch, AppVersion) {
  // The body is JSON text, hence the inner quotes. The version is spelled out, so this line has to
  // change along with it.
  EXPECT_EQ(host.invoke("app_version").body, "\"0.1.27\"");
}

}  // namespace
}  // namespace brumlet
