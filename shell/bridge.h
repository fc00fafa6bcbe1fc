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

// The reply the page's promise receives: {"ok":true,"value":..} or
// {"ok":false,"error":"text"}.
std::string reply_envelope(const Answer& answer);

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

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void run_module_command(const std::string& name, const std::string& args, Responder& responder);
  void deliver_event(const std::string& name, const std::string& payload);

  const AppContext& context_;
  Host& host_;
  MainQueue queue_;
  std::atomic<WebKitWebView*> view_{nullptr};
  std::string label_;
  std::string token_;  // known only to the top frame's script
};

}  // namespace brumlet
