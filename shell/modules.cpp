/*
 * Turns commands from the page into calls on the window, the dialogs and the host. Each factory
 * returns a lambda that answers false, leaving the responder untouched, for a command it doesn't
 * know, and true once it has taken one. A taken command is either answered on the spot or hands
 * its responder on to a dialog. Failures come back to the page as error text and don't leave the
 * lambda as exceptions of its own.
 */
#include "shell/modules.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "kit/error.h"
#include "kit/json.h"
#include "shell/dialogs.h"
#include "src/opener.h"

namespace brumlet {
namespace {

// Text that isn't a JSON object, such as "[1]", yields an empty object, so callers need only
// handle a missing member.
ordered_json object_args(const std::string& args) {
  if (args.empty()) return ordered_json::object();
  auto parsed = parse_strict_json(args);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return std::move(*parsed);
}

}  // namespace

ModuleCommands dialog_module(const MainWindow& main) {
  return [main](const std::string& command, const std::string& args, Responder& responder) {
    if (command == "open") {
      // The responder is moved away here, so nothing after this call may answer through it.
      open_file_dialog(main.window, args, std::move(responder));
    } else if (command == "message") {
      show_message_dialog(main.window, args, std::move(responder));
    } else {
      return false;
    }
    return true;
  };
}

ModuleCommands opener_module(const AppContext& context, Host& host) {
  // Both are held by reference and must outlive the returned lambda.
  return
      [&context, &host](const std::string& command, const std::string& args, Responder& responder) {
        if (command != "open_url") return false;
        const ordered_json all = object_args(args);
        const auto url = all.find("url");
        if (url == all.end() || !url->is_string()) {
          responder.error("invalid args `url` for command `open_url`: missing or not a text");
          return true;
        }
        const auto text = url->get<std::string>();
        // This check has to stay ahead of open_target, which would otherwise receive addresses the
        // grants don't cover.
        if (!opener_url_allowed(context.grants, text)) {
          responder.error("Not allowed to open url " + text);
          return true;
        }
        if (auto opened = host.open_target(text); !opened) {
          responder.error(opened.error());
        } else {
          responder.ok(nullptr);
        }
        return true;
      };
}

ModuleCommands notification_module() {
  return [](const std::string& command, const std::string&, Responder& responder) {
    if (command != "is_permission_granted") return false;
    responder.ok(true);
    return true;
  };
}

Result<std::string> restart_target() {
  // An APPIMAGE that is set but empty counts as unset.
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') {
    return std::string(image);
  }
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return fail("cannot find the program file: " + os_error_description(errno));
  // readlink writes no terminator, so the length must come from n.
  return std::string(path, static_cast<size_t>(n));
}

ModuleCommands process_module(Host& host) {
  return [&host](const std::string& command, const std::string& args, Responder& responder) {
    if (command == "exit") {
      int code = 0;
      const ordered_json all = object_args(args);
      const auto it = all.find("code");
      if (it != all.end() && it->is_number_integer()) {
        const auto wanted = it->get<int64_t>();
        // A code outside 32 bits, such as 2147483648, is ignored and the exit code stays 0, as it
        // does for a missing or non-integer one.
        if (wanted >= INT32_MIN && wanted <= INT32_MAX) code = static_cast<int>(wanted);
      }
      responder.ok(nullptr);
      host.exit_app(code);
      return true;
    }
    if (command == "restart") {
      auto target = restart_target();
      if (target) {
        // A failed start is folded into target, so the branch below reports both kinds of failure
        // and the program keeps running.
        if (auto started = start_detached(*target); !started) target = fail(started.error());
      }
      if (!target) {
        responder.error(target.error());
        return true;
      }
      responder.ok(nullptr);
      host.exit_app(0);
      return true;
    }
    return false;
  };
}

ModuleCommands window_module(const MainWindow& main) {
  return [main](const std::string& command, const std::string&, Responder& responder) {
    if (command == "start_dragging") {
      if (auto started = start_window_drag(main); !started) {
        responder.error(started.error());
      } else {
        responder.ok(nullptr);
      }
      return true;
    }
    if (command == "internal_toggle_maximize") {
      toggle_maximised(main);
      responder.ok(nullptr);
      return true;
    }
    return false;
  };
}

}  // namespace brumlet
