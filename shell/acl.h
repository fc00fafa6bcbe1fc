// Which page calls may run: the program's own commands from the local page
// only, module commands only when the built-in grant names them, and the
// opener only for the addresses its scope allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/result.h"

namespace brumlet {

struct GrantTable {
  std::vector<std::string> windows;          // label patterns
  std::unordered_set<std::string> commands;  // "plugin:MODULE|COMMAND"
  std::vector<std::string> opener_allow;     // URL patterns, "mailto:*", "http://*"
};

// The grant compiled into the program.
Result<GrantTable> load_grant_table();
Result<GrantTable> parse_grant_table(std::string_view json);

// Where a call came from, as the bridge saw it.
struct CallSource {
  std::string_view window_label;
  std::string_view page_uri;  // the top frame's address
  bool top_frame;
};

// The page the program serves: its own scheme, or with a development
// server only that server's origin.
bool is_local_page(std::string_view uri, const std::optional<std::string>& dev_server);

enum class Access {
  Own,         // to the dispatcher
  Module,      // to the shell's module commands
  NotAllowed,  // "Command {} not allowed by ACL"
};

inline constexpr std::string_view kModulePrefix = "plugin:";

Access decide_access(const GrantTable& grants, std::string_view name, const CallSource& source,
                     const std::optional<std::string>& dev_server);

// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// The opener's scope, checked on the parsed scheme: never on a prefix of
// the text.
bool opener_url_allowed(const GrantTable& grants, std::string_view url);

}  // namespace brumlet
