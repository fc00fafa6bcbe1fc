// brumlet: the window. Builds the configuration on a thread of its own, the
// window from it, runs the core's setup and then the GTK loop until the
// window closes or the application asks to end.
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/gtk_host.h"
#include "shell/window.h"
#include "src/app/setup.h"

namespace brumlet {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// The walker keeps one descriptor per level of a deep tree.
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

int run() {
  // The shell keeps the configuration and the host until the process ends.
  static auto* context = new AppContext(obtain_context());
  static auto* host = new GtkHost();
  static auto* bridge = new Bridge(*context, *host);

  g_set_prgname(context->package.short_name.c_str());
  g_set_application_name(context->identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    stop("error while running Brumlet: cannot open the display", 101);
  }
  auto window = create_main_window(*context);
  if (!window) stop("error while running Brumlet: " + window.error(), 101);
  bridge->attach(window->view, "main");
  host->set_bridge(bridge);
  if (auto ready = setup_core(*host); !ready) stop(ready.error(), 101);
  g_signal_connect(window->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  open_main_window(*context, *window);
  gtk_main();
  return host->exit_code();
}

}  // namespace
}  // namespace brumlet

int main() {
  brumlet::raise_descriptor_limit();
  const int code = brumlet::run();
  std::fflush(nullptr);
  _Exit(code);
}
