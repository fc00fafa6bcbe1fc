/*
 * Carries calls from the web page into the program, and replies and events back out. A call enters
 * through on_message; receive checks its shape and size and compares its token, and handle routes
 * it by the access decision to a module, to the command handler or to a refusal. Replies and
 * events both become work in one MainQueue, so the page gets them in the order they were posted.
 * attach has to run before the page loads, because the script is injected at document start, and
 * emit refuses events until attach has stored the view.
 */
#include "shell/bridge.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "kit/text.h"
#include "src/commands/dispatcher.h"
#include "src/commands/texts.h"

namespace brumlet {
namespace {

// The same name stands in the page script's messageHandlers lookup and in the signal detail in
// attach, so all three have to change together.
constexpr char kHandlerName[] = "brumlet";
// Has to match the placeholder in the page script. fill_in does nothing when it finds no match, so
// the page would then send the placeholder itself and same_text would reject it.
constexpr char kTokenMark[] = "@TOKEN@";
// Enough to keep the window responsive under a flood of events.
constexpr int kBatch = 512;

// Runs in the top frame before the page's own scripts. A sub-frame gets no
// copy, so it cannot know the token its calls would need.
constexpr char kPageScript[] = R"js((function () {
  "use strict";
  if (window.top !== window || window.__BRUMLET_SHELL__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.brumlet;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = "@TOKEN@";
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  // Whether `text` takes more than `limit` bytes in UTF-8, counted only as
  // far as needed: a code unit takes one to three bytes, a surrogate pair four.
  function over(text, limit) {
    if (text.length > limit) return true;
    if (text.length * 3 <= limit) return false;
    let bytes = 0;
    for (let i = 0; i < text.length && bytes <= limit; i++) {
      const unit = text.charCodeAt(i);
      bytes += unit < 0x80 ? 1 : unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 2 : 3;
    }
    return bytes > limit;
  }

  // Whether `text` is the same in UTF-8: a NUL would end it as a C string
  // and a surrogate without its partner has no UTF-8 form.
  function carried(text) {
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      if (unit === 0 || (unit >= 0xdc00 && unit < 0xe000)) return false;
      if (unit >= 0xd800 && unit < 0xdc00) {
        const next = text.charCodeAt(++i);
        if (!(next >= 0xdc00 && next < 0xe000)) return false;
      }
    }
    return true;
  }

  // A lower bound of the length of stringify(value): the lengths of the
  // strings in its plain objects and arrays, so a call far over the limit is
  // refused before its text is made. Stops past `limit` or after a million
  // objects; anything it cannot be sure of counts nothing.
  function textAtLeast(value, limit) {
    let length = 0;
    const seen = new Set();
    const pending = [value];
    while (pending.length > 0 && length <= limit && seen.size < 1000000) {
      const next = pending.pop();
      if (typeof next === "string") {
        length += next.length + 2;
        continue;
      }
      if (next === null || typeof next !== "object" || seen.has(next)) continue;
      seen.add(next);
      const plain = Array.isArray(next) || Object.getPrototypeOf(next) === Object.prototype;
      if (!plain || typeof next.toJSON === "function") continue;
      for (const key of Object.keys(next)) pending.push(next[key]);
    }
    return length;
  }

  function invoke(name, args) {
    const command = String(name);
    if (over(command, @MAX_NAME@)) return Promise.reject("@NAME_TOO_LONG@");
    if (textAtLeast(args, @MAX_ARGS@) > @MAX_ARGS@) return Promise.reject("@ARGS_TOO_LONG@");
    let text = "";
    try {
      if (args !== undefined) text = stringify(args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (text === undefined) text = "";
    if (over(text, @MAX_ARGS@)) return Promise.reject("@ARGS_TOO_LONG@");
    // No command has such a name: an own one is unknown here, a module
    // command's goes on to the program, which refuses it.
    if (!carried(command) && !command.startsWith("@MODULE_PREFIX@"))
      return Promise.reject("@UNKNOWN_HEAD@" + command + "@UNKNOWN_TAIL@");
    return post({ token, name: command, args: text }).then(settle, (error) =>
      settle(error && error.message !== undefined ? error.message : error));
  }

  // Every reply arrives as the text of a rejection: the envelope, or a
  // failure of WebKit's own.
  function settle(text) {
    let answer;
    try {
      answer = parse(text);
    } catch (error) {
      throw String(text);
    }
    if (!answer || typeof answer.ok !== "boolean") throw String(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler");
    const name = String(event);
    let subscribed = listeners.get(name);
    if (!subscribed) {
      subscribed = new Set();
      listeners.set(name, subscribed);
    }
    const entry = (envelope) => handler(envelope);
    subscribed.add(entry);
    return Promise.resolve(() => {
      subscribed.delete(entry);
    });
  }

  function deliver(name, payload) {
    const subscribed = listeners.get(name);
    if (!subscribed) return;
    for (const entry of Array.from(subscribed)) {
      try {
        entry({ event: name, payload: parse(payload) });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // The title-bar strip: a left press on an element marked as one moves
  // the window, a double click maximises or restores it.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) ||
        !target.hasAttribute("data-brumlet-drag-region")) return;
    const name = event.detail === 1 ? "plugin:window|start_dragging"
      : event.detail === 2 ? "plugin:window|internal_toggle_maximize" : null;
    if (name) invoke(name).catch(() => {});
  }, true);

  // The shell's own way in for events; not enumerable, like the global.
  const shell = { invoke, listen };
  Object.defineProperty(shell, "__event", { value: deliver });
  Object.defineProperty(window, "__BRUMLET_SHELL__", {
    value: Object.freeze(shell),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)js";

// Body of an async function whose parameters, name and payload, come from the dictionary in
// deliver_event. Event text is therefore passed as data and not spliced into source; payload is
// still JSON text, which the page's deliver parses.
constexpr char kDeliverBody[] = "window.__BRUMLET_SHELL__.__event(name, payload);";

// Turns 16 random bytes into 32 hex digits. Hex needs no escaping, so page_script can put the
// token straight into a JavaScript string literal.
std::string make_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it. The loop goes
  // on from what it already has, and a failed call adds nothing.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  // Two digits for each byte keep the length fixed: 0x0a gives "0a", not "a".
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Replaces every occurrence of the mark and resumes the search behind the inserted text, so text
// that contains the mark itself is not expanded again and the loop ends. The text goes in raw:
// inside a JavaScript string literal it must hold no quote, backslash or line break.
void fill_in(std::string& script, std::string_view mark, std::string_view text) {
  for (auto at = script.find(mark); at != std::string::npos;
       at = script.find(mark, at + text.size()))
    script.replace(at, mark.size(), text);
}

std::string page_script(const std::string& token) {
  std::string script = kPageScript;
  fill_in(script, kTokenMark, token);
  // The limits are written as plain decimal numbers, so the script compares with the same values
  // that receive checks again, for example over(command, 1024).
  fill_in(script, "@MAX_NAME@", std::to_string(kMaxNameBytes));
  fill_in(script, "@MAX_ARGS@", std::to_string(kMaxArgsBytes));
  fill_in(script, "@NAME_TOO_LONG@", kNameTooLong);
  fill_in(script, "@ARGS_TOO_LONG@", kArgsTooLong);
  fill_in(script, "@MODULE_PREFIX@", kModulePrefix);
  // The unknown-name text in two parts, split where the name goes.
  const std::string unknown = not_found_text("\n");
  // The newline passed in as the name marks the split point, which works as long as the wording
  // around the name has no newline of its own. The page then joins head, real name and tail into
  // the text that not_found_text would give.
  const auto name_at = unknown.find('\n');
  fill_in(script, "@UNKNOWN_HEAD@", unknown.substr(0, name_at));
  fill_in(script, "@UNKNOWN_TAIL@", unknown.substr(name_at + 1));
  return script;
}

// Gives nothing when the property is missing or is not a string. Without the type check the
// conversion would turn a number 5 into "5", and a malformed call would pass as a proper one.
std::optional<std::string> text_property(JSCValue* object, const char* key) {
  JSCValue* value = jsc_value_object_get_property(object, key);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    // The conversion returns allocated memory, which is copied into the result and then freed. The
    // copy ends at the first NUL; argument text made by JSON.stringify has none, since JSON
    // escapes it.
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

// A command name in one of two forms, told apart by exact. Only an exact one may be looked up as a
// command; receive sends the other kind to refuse_uncarried.
struct PageName {
  std::string text;  // as JSON escapes it when not exact
  size_t bytes;      // as written, as the page's script counts them
  bool exact;
};

// The UTF-8 bytes of a name that JSON escaped, a lone surrogate taking two
// as in the page's script: the cap is on the name, not on its escaping.
size_t written_bytes(std::string_view escaped) {
  size_t bytes = 0;
  for (size_t i = 0; i < escaped.size(); ++i, ++bytes) {
    // The increment inside the condition steps over the backslash, so a short escape counts once.
    // A backslash at the very end stops the loop without reading past the text.
    if (escaped[i] != '\\' || ++i == escaped.size() || escaped[i] != 'u') continue;
    const std::string unit(escaped.substr(i + 1, 4));
    const unsigned long value = std::strtoul(unit.c_str(), nullptr, 16);
    if (value >= 0xd800 && value < 0xe000) ++bytes;
    // Skips the four hex digits; the loop's own increment then leaves the last one behind.
    i += 4;
  }
  return bytes;
}

// WebKit's conversion to UTF-8 stops at a surrogate without its partner and
// a C string ends at a NUL, so the name as read could be another command's.
// JSON escapes both, so the name is read as JSON and kept escaped when UTF-8
// cannot carry it.
std::optional<PageName> name_property(JSCValue* object) {
  JSCValue* value = jsc_value_object_get_property(object, "name");
  std::optional<PageName> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* json = jsc_value_to_json(value, 0);
    // Only a view into json, which is why json is freed after the last use of quoted and of
    // escaped below.
    const std::string_view quoted = json != nullptr ? json : "";
    auto parsed = parse_json(quoted);
    if (parsed && parsed->is_string()) {
      std::string text = parsed->get<std::string>();
      const size_t bytes = text.size();
      out = PageName{std::move(text), bytes, true};
    }
    if (quoted.size() >= 2 && (!out || out->text.find('\0') != std::string::npos)) {
      const std::string_view escaped = quoted.substr(1, quoted.size() - 2);
      out = PageName{std::string(escaped), written_bytes(escaped), false};
    }
    g_free(json);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

// Collects the differences of all characters before deciding, so the number of steps does not
// depend on where the first mismatch lies. Only a different length returns early, and the token's
// length is fixed.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Adds work under the lock and makes sure one idle source exists to run it. scheduled_ is true
// from the moment a source is added until drain finds the queue empty, so a burst of posts shares
// a single source.
void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  // Default priority puts the queue level with ordinary main loop events instead of behind them.
  // The source holds a plain pointer, so the queue must outlive it.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

// Runs at most kBatch items, then returns to the main loop and asks to be called again. With 1,200
// items waiting, the calls run 512, 512 and 176, and the third one finds the queue empty and
// removes the source.
gboolean MainQueue::drain(gpointer self) {
  auto& queue = *static_cast<MainQueue*>(self);
  for (int i = 0; i < kBatch; ++i) {
    std::function<void()> work;
    {
      // Held only while an item is taken out. Work runs unlocked, so it may call post itself; with
      // the lock held that would deadlock.
      std::lock_guard lock(queue.mutex_);
      if (queue.pending_.empty()) {
        // Cleared under the same lock as the emptiness test. A concurrent post is either seen here
        // or sees false and adds a new source; split apart, its work could be left waiting with no
        // source.
        queue.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(queue.pending_.front());
      queue.pending_.pop_front();
    }
    // An exception must not travel through GLib's C frames. The item has already left the queue,
    // so a failing one is logged, not repeated, and the next one still runs.
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brumlet: page delivery failed: %s\n", e.what());
    }
  }
  return G_SOURCE_CONTINUE;
}

// A successful body is inserted as it is and so has to be one complete JSON value, while an error
// is plain text and is quoted here. The body [1,2] gives {"ok":true,"value":[1,2]}; the error no
// "x" gives {"ok":false,"error":"no \"x\""}.
std::string reply_envelope(const Answer& answer) {
  if (answer.ok) return R"({"ok":true,"value":)" + answer.body + "}";
  const std::string text = ordered_json(lossy_text(answer.body))
                               .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return R"({"ok":false,"error":)" + text + "}";
}

// The token is made once per bridge, so page reloads in the same view keep using the same one.
Bridge::Bridge(const AppContext& context, Host& host)
    : context_(context), host_(host), token_(make_token()) {}

void Bridge::attach(WebKitWebView* view, std::string window_label) {
  label_ = std::move(window_label);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string script = page_script(token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference to the script, so ours is dropped right after.
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The signal keeps a plain pointer to the bridge, which must therefore outlive its use by the
  // manager.
  g_signal_connect(manager, "script-message-with-reply-received::brumlet",
                   G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  // Stored last: from here on emit accepts events, possibly from other threads, which is why the
  // pointer is atomic.
  view_.store(view);
}

// Static because GLib calls it as a C function, with the bridge passed as the user data. No
// exception may leave it, for the same reason as in drain.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  try {
    static_cast<Bridge*>(self)->receive(message, reply);
  } catch (...) {
    // The responder has answered on its way out.
  }
  // Tells WebKit that the message is handled, even though the reply may follow later.
  return TRUE;
}

void Bridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Answered later and from the queue, so the reply stays alive until then.
  // The envelope goes back as the text of an error, which WebKit passes on
  // as it is: a reply value would be a JavaScriptCore value, made and then
  // copied between WebKit's short-lived contexts of this process, and floods
  // of those replies crashed it (strings freed under one context's atom
  // table while another's was current).
  webkit_script_message_reply_ref(reply);
  // The one answer pairs with the one reference taken above: the posted work sends the reply and
  // then releases it. Since post locks, the answer may come from any thread.
  Responder responder([this, reply](Answer answer) {
    queue_.post([reply, answer = std::move(answer)] {
      webkit_script_message_reply_return_error_message(reply, reply_envelope(answer).c_str());
      webkit_script_message_reply_unref(reply);
    });
  });

  std::optional<std::string> token, args;
  std::optional<PageName> name;
  // A message that is not an object leaves all three values empty and is refused as malformed
  // below.
  if (jsc_value_is_object(message)) {
    token = text_property(message, "token");
    name = name_property(message);
    args = text_property(message, "args");
  }
  // A missing token is not malformed. The call goes on, marked in its source as not carrying our
  // token, and the access decision deals with it.
  if (!name || !args) {
    responder.error("malformed page call");
    return;
  }
  // The page's script refuses these before posting; a caller that went
  // around it meets the same limits here.
  if (name->bytes > kMaxNameBytes) return responder.error(kNameTooLong);
  if (args->size() > kMaxArgsBytes) return responder.error(kArgsTooLong);
  WebKitWebView* view = view_.load();
  // The address can be null before anything is loaded; an empty string then takes its place in the
  // source.
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const CallSource source{label_, uri != nullptr ? uri : "", token && same_text(*token, token_)};
  // Has to come before handle: the text here is the escaped spelling, not the name the page sent,
  // and must not be looked up as a command.
  if (!name->exact) return refuse_uncarried(name->text, source, responder);
  handle(lossy_text(name->text), std::move(*args), source, std::move(responder));
}

void Bridge::refuse_uncarried(const std::string& escaped, const CallSource& source,
                              Responder& responder) {
  // Nothing runs: the name is checked as JSON escapes it, which keeps its
  // module prefix, so only an own command from our page is merely unknown.
  // No grant names a module command that UTF-8 cannot carry.
  const Access access =
      decide_access(context_.grants, escaped, source, context_.front_end.dev_server_url);
  // Gives the same wording as an unknown command in handle; every other outcome, a module one
  // included, becomes a refusal.
  if (access == Access::Own) return responder.error(not_found_text(escaped));
  responder.error(not_allowed_text(escaped));
}

// Decides access once, before any command code runs, and then hands the responder to whichever
// branch answers.
void Bridge::handle(const std::string& name, std::string args, const CallSource& source,
                    Responder responder) {
  switch (decide_access(context_.grants, name, source, context_.front_end.dev_server_url)) {
    case Access::NotAllowed:
      responder.error(not_allowed_text(name));
      return;
    case Access::Module:
      run_module_command(name, args, responder);
      return;
    case Access::Own: {
#if BRUMLET_TEST_HOOKS
      // Test commands are tried before the command handler; one that returns false leaves the call
      // to the next of that name or to the handler.
      for (auto& [served, command] : test_commands_) {
        if (served == name && command(name, args, responder)) return;
      }
#endif
      // The responder moves into the call, so from here on errors must go through call.responder.
      PageCall call{name, std::move(args), std::move(responder)};
      // False from the handler means it does not know the command and has not answered, so the
      // answer is given here. No handler at all is treated the same way.
      if (dispatch_ == nullptr || !dispatch_(host_, call)) {
        call.responder.error(not_found_text(name));
      }
      return;
    }
  }
}

void Bridge::add_module(std::string module, ModuleCommands commands) {
  modules_.emplace_back(std::move(module), std::move(commands));
}

#if BRUMLET_TEST_HOOKS
void Bridge::add_test_command(std::string name, ModuleCommands command) {
  test_commands_.emplace_back(std::move(name), std::move(command));
}
#endif

// Splits the name behind the prefix at the first bar: plugin:window|start_dragging asks the module
// window for start_dragging. Further bars stay in the command part, and a name with no bar counts
// as not found.
void Bridge::run_module_command(const std::string& name, const std::string& args,
                                Responder& responder) {
  // Relies on the name starting with the prefix, as a Module decision implies; substr would throw
  // on a name shorter than that.
  const std::string_view rest = std::string_view(name).substr(kModulePrefix.size());
  const auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    const std::string module(rest.substr(0, bar));
    const std::string command(rest.substr(bar + 1));
    for (auto& [served, commands] : modules_) {
      if (served != module) continue;
      if (commands(command, args, responder)) return;
      // Only the first module of that name is asked, so a later one with the same name does not
      // get the call.
      break;
    }
  }
  // Granted, but nothing on the page sends it.
  responder.error(not_found_text(name));
}

// Turns the payload into text on the calling thread, so the caller's object need not outlive the
// call. Invalid UTF-8 is replaced instead of throwing. True means queued, not that a listener
// received it.
bool Bridge::emit(std::string_view event, const ordered_json& payload) {
  if (view_.load() == nullptr) return false;
  std::string text = payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  queue_.post(
      [this, name = lossy_text(event), text = std::move(text)] { deliver_event(name, text); });
  return true;
}

void Bridge::deliver_event(const std::string& name, const std::string& payload) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The keys must match the parameter names used in kDeliverBody.
  g_variant_dict_insert(&dict, "name", "s", name.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  GVariant* args = g_variant_dict_end(&dict);  // floating: the call takes it
  // Length -1 means the body ends at its NUL, and the null world is the page's own, where the
  // script defined its global. With no callback the outcome is ignored. The view is set, since
  // emit queues nothing before attach.
  webkit_web_view_call_async_javascript_function(view_.load(), kDeliverBody, -1, args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace brumlet
