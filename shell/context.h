// The application's fixed configuration: identity, the one window, where the
// page comes from, icons, the updater's settings and the page's files. Built
// once from constants before the window exists and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.h"
#include "kit/result.h"
#include "shell/acl.h"
#include "shell/page_assets.h"

namespace brumlet {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowSize {
  int width;
  int height;
};

struct WindowConfig {
  std::string label;
  std::string page;  // among the page files
  std::string title;
  WindowSize size;
  WindowSize min_size;
  std::optional<WindowSize> max_size;
  bool centred;
  bool transparent;  // neither the window nor the view paints a background
  bool dark_theme;   // asks for the dark variant of the decorations
  bool resizable;
  bool accepts_drops;  // files and folders dropped onto the view reach the page
};

struct SemanticVersion {
  uint64_t major;
  uint64_t minor;
  uint64_t patch;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string short_name;
};

struct FrontEnd {
  // Embedded builds take the page from the page files under this URL.
  std::string app_url;
  // Set in development builds, which load the page from this server instead.
  std::optional<std::string> dev_server_url;
};

struct SecuritySettings {
  // Sent as a response header with every page file.
  std::string content_security_policy;
  // The view keeps no storage: the page stores nothing, and an ordinary data
  // manager would create folders outside the data directory.
  bool ephemeral_storage;
};

struct WindowIcon {
  int width;
  int height;
  std::vector<uint8_t> rgba;  // straight alpha, rows from the top
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // exactly one, "main"
  SecuritySettings security;
  FrontEnd front_end;
  std::vector<std::string> icon_files;
  ordered_json plugins;  // one object per plug-in with settings: "updater"
  PackageInfo package;
  std::optional<WindowIcon> default_window_icon;
  PageFiles page_files;
  GrantTable grants;  // what the page may call

  const WindowConfig* window(std::string_view label) const;
};

// The scheme and origin the embedded page is served from.
inline constexpr std::string_view kAppScheme = "brumlet";
inline constexpr std::string_view kAppOrigin = "brumlet://localhost/";

// Fails only when one of the parsed constants (the development server's
// address, the version) is malformed.
Result<AppContext> build_app_context(PageFiles files);

Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace brumlet
