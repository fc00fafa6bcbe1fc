// The page channel: a top-frame script that gives the page one frozen
// global (invoke, listen), the message handler that answers its calls after
// the access check, and the one ordered main-thread queue through which
// every reply and event reaches the page.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.h"
#include "shell/acl.h"
#include "shell/context.h"
#include "src/commands/call.h"
#include "src/host.h"

namespace brumlet {

// Work for the main loop, run in the order it was posted.
class MainQueue {
 public:
  void post(std::function<void()> work);  // any thread

 private:
  static gboolean drain(gpointer self);

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
};

// The largest call the page may send, in UTF-8 bytes: its name, and its
// arguments as JSON text (a clean of 1,000 duplicate sets of 200 copies with
// 200-byte paths is about 41 MB).
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxArgsBytes = 64 * 1024 * 1024;
constexpr char kNameTooLong[] = "command name is over 1 KiB";
constexpr char kArgsTooLong[] = "command arguments are over 64 MiB";

// The reply the page's promise receives, as the text of its rejection:
// {"ok":true,"value":..} or {"ok":false,"error":"text"}.
std::string reply_envelope(const Answer& answer);

// One module of the shell ("dialog", "window", ...): serves the command
// part of "plugin:MODULE|COMMAND" on the main thread and answers through the
// responder, now or later; false when it has no such command.
using ModuleCommands =
    std::function<bool(const std::string& command, const std::string& args, Responder& responder)>;

class Bridge {
 public:
  // Both must outlive the bridge.
  Bridge(const AppContext& context, Host& host);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread, before the page loads: the script and the handler on the
  // view's content manager.
  void attach(WebKitWebView* view, std::string window_label);

  // Any thread. False before a view is attached.
  bool emit(std::string_view event, const ordered_json& payload);

  // Main thread: one call with its source, answered through `responder`.
  void handle(const std::string& name, std::string args, const CallSource& source,
              Responder responder);

  MainQueue& queue() { return queue_; }

  // Main thread, before the page loads: where own commands go.
  using CommandHandler = bool (*)(Host&, PageCall&);
  void set_command_handler(CommandHandler handler) { dispatch_ = handler; }

  // Main thread, before the page loads. The first module of a name serves it.
  void add_module(std::string module, ModuleCommands commands);

#if BRUMLET_TEST_HOOKS
  // A command only the test build knows, by its full name ("test:...").
  void add_test_command(std::string name, ModuleCommands command);
#endif

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  // A name as JSON escapes it, for one that UTF-8 cannot carry.
  void refuse_uncarried(const std::string& escaped, const CallSource& source, Responder& responder);
  void run_module_command(const std::string& name, const std::string& args, Responder& responder);
  void deliver_event(const std::string& name, const std::string& payload);

  const AppContext& context_;
  Host& host_;
  MainQueue queue_;
  std::atomic<WebKitWebView*> view_{nullptr};
  std::string label_;
  std::string token_;  // known only to the top frame's script
  std::vector<std::pair<std::string, ModuleCommands>> modules_;
  CommandHandler dispatch_ = nullptr;
#if BRUMLET_TEST_HOOKS
  std::vector<std::pair<std::string, ModuleCommands>> test_commands_;
#endif
};

}  // namespace brumlet
