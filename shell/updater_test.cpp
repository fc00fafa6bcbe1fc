/*
 * Runs the updater module against a local update server, with a shell script standing in for the
 * installed program. The fixture points the environment at the server and the script, then sends
 * commands as the page would and reads the answers and events that the fake host recorded. One
 * test follows an update from check to restart; the other goes through the refusals and shows that
 * each leaves the installed file alone.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/modules.h"
#include "src/update/manifest.h"
#include "testing/fake_host.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/update_server.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::FakeHost;
using testing::ScopedEnv;
using testing::TempTree;
using testing::TestCa;
using testing::TestSigner;
using testing::UpdateServer;

// A file that cannot be opened reads as empty, which the wait for the restarted program relies on.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program stand-in: a script that says which build it is.
std::string program(const std::string& marker, const std::string& build) {
  // The script appends, so the marker file lists every build that ran, in order.
  return "#!/bin/sh\necho " + build + " >> " + marker + "\n";
}

// The server is built from the test CA, so `ca_` must stay declared before `server_`. Members are
// destroyed in reverse, which leaves `env_` until last.
class UpdaterModule : public ::testing::Test {
 protected:
  UpdaterModule() : server_(ca_) {
    marker_ = tree_.path("ran");
    tree_.add({"apps/Brumlet.AppImage", Content{program(marker_, "old")}});
    tree_.chmod("apps/Brumlet.AppImage", 0755);
    target_ = tree_.path("apps/Brumlet.AppImage");
    env_.set("NO_PROXY", "127.0.0.1,localhost")
        .set("BRUMLET_TEST_CA_FILE", ca_.ca_file())
        .set("BRUMLET_TEST_UPDATER_ENDPOINT", server_.url("/updater.json"))
        .set("APPIMAGE", target_);
    // The running version both tests compare with: publishing 0.1.27 gives no offer, 0.1.28 gives
    // one.
    context_.identity.version = "0.1.27";
    // The configured address is never used while the test variable is set.
    context_.plugins["updater"] = {{"endpoints", {"https://site.invalid/download/updater.json"}},
                                   {"pubkey", signer_.public_key_base64()}};
    module_ = updater_module(context_, host_);
  }

  // Serves a package and a manifest whose signature covers exactly these bytes. The first test
  // calls it twice, the second time to put a newer build at the same paths.
  void publish(const std::string& version, const std::string& bytes) {
    server_.serve("/pkg", bytes);
    server_.serve(
        "/updater.json",
        ordered_json{{"version", version},
                     {"notes", "New <b>things</b>"},
                     {"platforms",
                      {{current_platform(),
                        {{"url", server_.url("/pkg")}, {"signature", signer_.sign(bytes)}}}}}}
            .dump());
  }

  // The call's answer: {"ok": .., "body": ..}.
  ordered_json call(const std::string& command, const std::string& args) {
    // The count before the call is the index of its answer: with one answer recorded, the call
    // waits for two and reads the one at index 1. This holds only while calls are made one at a
    // time.
    const size_t before = host_.records("answer").size();
    PageCall page = host_.make_call("plugin:updater|" + command, args);
    // True means that the module knew the command, not that it succeeded; refusals return true as
    // well.
    EXPECT_TRUE(module_(command, args, page.responder));
    host_.wait_for_answers(before + 1);
    return host_.records("answer").at(before).detail;
  }

  ScopedEnv env_;
  TestCa ca_;
  UpdateServer server_;
  TestSigner signer_;
  TempTree tree_;
  std::string marker_;
  std::string target_;
  AppContext context_;
  FakeHost host_;
  ModuleCommands module_;
};

TEST_F(UpdaterModule, ChecksInstallsWithProgressAndRestartsIntoTheNewBuild) {
  publish("0.1.27", "same");
  EXPECT_EQ(call("check", "{}"), (ordered_json{{"ok", true}, {"body", "null"}}));

  // The filler is one long shell comment after the echo line, so the package is large but still
  // runs as a script.
  const std::string bytes = program(marker_, "new") + std::string(200000, '#') + "\n";
  publish("0.1.28", bytes);
  const auto offered = call("check", "{}");
  ASSERT_TRUE(offered["ok"].get<bool>()) << offered;
  const auto offer = ordered_json::parse(offered["body"].get<std::string>());
  EXPECT_EQ(offer["version"], "0.1.28");
  EXPECT_EQ(offer["notes"], "New <b>things</b>");
  ASSERT_TRUE(offer["rid"].is_number_unsigned());

  const auto args = ordered_json{{"rid", offer["rid"]}, {"onEvent", "__update_7"}}.dump();
  const auto installed = call("download_and_install", args);
  ASSERT_TRUE(installed["ok"].get<bool>()) << installed;

  // Started, the chunks, Finished: all on the page's channel, before the reply.
  const auto records = host_.records();
  // Events up to the command's answer, with each run of Progress events folded into its first. How
  // many chunks arrive is not fixed, so the test compares the sum of their sizes and expects three
  // entries.
  std::vector<ordered_json> events;
  uint64_t received = 0;
  for (const auto& r : records) {
    // An event recorded after the answer is left out, so a late chunk would make the sum too
    // small.
    if (r.what == "answer" && r.name == "plugin:updater|download_and_install") break;
    if (r.what != "emit") continue;
    EXPECT_EQ(r.name, "__update_7");
    if (r.detail["event"] == "Progress") {
      received += r.detail["data"]["chunkLength"].get<uint64_t>();
      if (events.back()["event"] == "Progress") continue;
    }
    events.push_back(r.detail);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (ordered_json{{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}));
  EXPECT_EQ(events[1]["event"], "Progress");
  EXPECT_EQ(events[2], (ordered_json{{"event", "Finished"}}));
  EXPECT_EQ(received, bytes.size());
  EXPECT_EQ(read_all(target_), bytes);

  // The restart starts what is now at $APPIMAGE.
  PageCall restart = host_.make_call("plugin:process|restart", "{}");
  ASSERT_TRUE(process_module(host_)("restart", "{}", restart.responder));
  // The new program runs in its own time, so the test polls for its marker for up to 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_all(marker_).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one line: the new build ran once and the old one not at all.
  EXPECT_EQ(read_all(marker_), "new\n");
  EXPECT_EQ(host_.records("exit_app").size(), 1u);
}

TEST_F(UpdaterModule, RefusesBeforeDownloading) {
  publish("0.1.28", "package");
  // A real offer, so that the first three cases can fail only on the AppImage path.
  const auto offer = ordered_json::parse(call("check", "{}")["body"].get<std::string>());
  const auto args = ordered_json{{"rid", offer["rid"]}, {"onEvent", "ch"}}.dump();
  struct Case {
    std::optional<std::string> appimage;
    std::string args;
    const char* says;
  };
  // The last three cases keep a good path and spoil the arguments. In the final one the missing
  // channel is reported before the number is looked up.
  const std::vector<Case> cases = {
      {std::nullopt, args, "not running as an AppImage"},
      {"Brumlet.AppImage", args, "not an absolute path"},
      {tree_.path("apps"), args, "not a regular file"},
      {target_, R"({"rid": 999, "onEvent": "ch"})", "no longer known"},
      {target_, R"({"onEvent": "ch"})", "invalid args `rid`"},
      {target_, R"({"rid": 1})", "invalid args `onEvent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.appimage.value_or("(unset)"));
    env_.set("APPIMAGE", c.appimage);
    const auto answer = call("download_and_install", c.args);
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_NE(answer["body"].get<std::string>().find(c.says), std::string::npos) << answer;
  }
  // Checked once after all the cases: no package request, no event, and the old script still in
  // place.
  EXPECT_EQ(server_.hits("/pkg"), 0);
  EXPECT_TRUE(host_.records("emit").empty());
  EXPECT_EQ(read_all(target_), program(marker_, "old"));
}

}  // namespace
}  // namespace brumlet
