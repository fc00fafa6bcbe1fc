// brumlet: the window. Builds the configuration on a thread of its own, the
// window from it, runs the core's setup and then the GTK loop until the
// window closes or the application asks to end.
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/drag_drop.h"
#include "shell/gtk_host.h"
#include "shell/modules.h"
#include "shell/signals.h"
#include "shell/trace.h"
#include "shell/tray.h"
#include "shell/updater.h"
#include "shell/window.h"
#include "src/app/setup.h"
#include "src/app/window_events.h"
#include "src/commands/dispatcher.h"

namespace brumlet {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// Walks and removals budget half the soft limit for their folders; the
// more they may hold, the less of a deep tree they open again by name.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

[[noreturn]] void stop(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _Exit(status);
}

struct ContextJob {
  PageFiles files;
  std::optional<AppContext> context;
  std::string error;
};

void* build_context_thread(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    auto built = build_app_context(job.files);
    if (built) {
      job.context = std::move(*built);
    } else {
      job.error = std::move(built).error();
    }
  } catch (const std::bad_alloc&) {
    job.error = "out of memory";
  }
  return nullptr;
}

AppContext obtain_context() {
  ContextJob job{embedded_page_files(), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started), 101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) stop("creating the application configuration failed: " + job.error, 101);
  return std::move(*job.context);
}

// What the application is built from, gathered before it exists: the
// plug-ins in the order they are added, the setup step, the window-event
// handler and the command handler.
struct Built {
  const AppContext& context;
  GtkHost& host;
  const MainWindow& main;
};

struct Builder {
  std::vector<std::pair<std::string, std::function<ModuleCommands(const Built&)>>> plugins;
  std::function<Result<void>(Host&)> setup;
  std::function<CloseAnswer(Host&)> on_close;
  bool (*dispatcher)(Host&, PageCall&) = nullptr;
};

Builder make_builder() {
  Builder builder;
  builder.plugins.emplace_back("dialog", [](const Built& b) { return dialog_module(b.main); });
  builder.plugins.emplace_back("opener",
                               [](const Built& b) { return opener_module(b.context, b.host); });
  builder.plugins.emplace_back("notification", [](const Built&) { return notification_module(); });
  builder.plugins.emplace_back("updater",
                               [](const Built& b) { return updater_module(b.context, b.host); });
  builder.plugins.emplace_back("process", [](const Built& b) { return process_module(b.host); });
  // Launch at login is a core service (the settings ask the host); the page
  // sends no autostart command.
  builder.setup = [](Host& host) { return setup_app(host); };
  builder.on_close = on_close_requested;
  builder.dispatcher = invoke_dispatch;
  return builder;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& built = *static_cast<std::pair<Builder*, GtkHost*>*>(data);
#if BRUMLET_TEST_HOOKS
  trace("close requested");
#endif
  try {
    const bool keep = built.first->on_close(*built.second) == CloseAnswer::KeepOpen;
#if BRUMLET_TEST_HOOKS
    trace(keep ? "close answered: keep open" : "close answered: close");
#endif
    return keep ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

#if BRUMLET_TEST_HOOKS
// Every close the display delivers, before GTK decides whether the window
// sees it (a grab elsewhere drops it).
void trace_events(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE) {
    GtkWidget* grab = gtk_grab_get_current();
    trace(grab != nullptr ? std::string("close delivered, grab held by ") + G_OBJECT_TYPE_NAME(grab)
                          : std::string("close delivered"));
  }
  gtk_main_do_event(event);
}
#endif

int run() {
  // The shell keeps all of these until the process ends.
  static auto* builder = new Builder(make_builder());
  static auto* context = new AppContext(obtain_context());
  static auto* host = new GtkHost();

  g_set_prgname(context->package.short_name.c_str());
  g_set_application_name(context->identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    stop("error while running Brumlet: cannot open the display", 101);
  }
  // As the tray's Quit: nothing is saved on the way out.
  install_quit_signals([] { host->exit_app(0); });
  auto window = create_main_window(*context);
  if (!window) stop("error while running Brumlet: " + window.error(), 101);
  static auto* main_window = new MainWindow(*window);
  static auto* bridge = new Bridge(*context, *host);
  const Built built{*context, *host, *main_window};
  for (auto& [module, make] : builder->plugins)
    bridge->add_module(module, make(built));
  bridge->add_module("window", window_module(*main_window));
  bridge->set_command_handler(builder->dispatcher);
  static auto* drops = new DropTracker(*host);
  drops->attach(main_window->view);
#if BRUMLET_TEST_HOOKS
  // The drop handler's path rules, without a drag.
  bridge->add_test_command("test:shell_drop",
                           [](const std::string&, const std::string& args, Responder& responder) {
                             auto parsed = parse_strict_json(args.empty() ? "{}" : args);
                             std::vector<std::string> uris;
                             if (parsed && parsed->is_object() && parsed->contains("uris")) {
                               for (const auto& u : (*parsed)["uris"])
                                 if (u.is_string()) uris.push_back(u.get<std::string>());
                             }
                             // A drag of its own each time, as GTK makes a context per drag.
                             static auto* drags = new std::deque<int>();
                             const void* drag = &drags->emplace_back(0);
                             drops->data(drag, uris);
                             drops->drop(drag);
                             responder.ok(nullptr);
                             return true;
                           });
  // The host's notification as the scheduled scan sends it.
  bridge->add_test_command("test:shell_notify",
                           [](const std::string&, const std::string& args, Responder& responder) {
                             auto parsed = parse_strict_json(args.empty() ? "{}" : args);
                             if (!parsed || !parsed->is_object()) {
                               responder.error("test:shell_notify takes {title, body}");
                               return true;
                             }
                             host->notify(parsed->value("title", ""), parsed->value("body", ""));
                             responder.ok(nullptr);
                             return true;
                           });
  // Holds the main thread, as a wedged loop would, then answers.
  bridge->add_test_command("test:block_main_loop", [](const std::string&, const std::string& args,
                                                      Responder& responder) {
    auto parsed = parse_strict_json(args.empty() ? "{}" : args);
    const auto ms =
        parsed && parsed->is_object() ? parsed->value("ms", std::uint64_t{0}) : std::uint64_t{0};
    std::fprintf(stderr, "brumlet: main loop held\n");
    std::fflush(stderr);
    g_usleep(static_cast<gulong>(ms) * 1000);
    responder.ok(nullptr);
    return true;
  });
#endif
  bridge->attach(main_window->view, "main");
  host->set_bridge(bridge);
  host->set_main_window(main_window->window, context->default_window_icon);

  if (auto ready = builder->setup(*host); !ready) stop(ready.error(), 101);
  static auto* close_data = new std::pair<Builder*, GtkHost*>(builder, host);
  g_signal_connect(main_window->window, "delete-event", G_CALLBACK(on_delete_event), close_data);
  g_signal_connect(main_window->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
#if BRUMLET_TEST_HOOKS
  gdk_event_handler_set(trace_events, nullptr, nullptr);
#endif
  open_main_window(*context, *main_window);
  gtk_main();
  return host->exit_code();
}

}  // namespace
}  // namespace brumlet

int main() {
  if (auto joined = brumlet::join_test_keyring(); !joined) {
    brumlet::stop(joined.error(), 101);
  }
  brumlet::raise_descriptor_limit();
  const int code = brumlet::run();
  std::fflush(nullptr);
  _Exit(code);
}
