/*
 * Assembles the program's fixed settings from build-time constants into one AppContext.
 * build_app_context returns the first failure it meets, from the version, the development server
 * address or the grant table, so a caller never gets a half-filled context. The server address is
 * checked in every build but stored only when BRUMLET_DEV_SERVER is defined.
 */
#include "shell/context.h"

#include <glib.h>

#include <charconv>

#include <fmt/format.h>

#ifndef BRUMLET_VERSION
#error "BRUMLET_VERSION comes from the build"
#endif

namespace brumlet {

namespace embedded {
extern const unsigned char window_icon_rgba[];
// The array is declared without a bound, so sizeof cannot be used on it and its length comes as a
// separate symbol.
extern const std::size_t window_icon_rgba_size;
}  // namespace embedded

namespace {

constexpr char kDevServer[] = "http://127.0.0.1:1420/";

// Inline styles stay allowed: React writes style attributes.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Accepts plain decimal digits only: "0" and "12" pass, while "", "07", "+1" and "1a" fail.
Result<uint64_t> parse_number(std::string_view part) {
  uint64_t value = 0;
  // No sign, no leading zero unless the number is 0.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return fail(fmt::format("invalid version part `{}`", part));
  }
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character that is not a digit, so "1a" would read as 1 without
  // the end test. A number too large for 64 bits is reported through ec.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail(fmt::format("invalid version part `{}`", part));
  }
  return value;
}

// Returns the address as GLib writes it back after parsing, which need not be the exact input
// text.
Result<std::string> check_dev_server(const char* address) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return fail(fmt::format("invalid development server address: {}", why));
  }
  // Compared while uri is alive, since the scheme string belongs to it. The result is acted on
  // only after everything is freed, so both outcomes release the same things.
  const bool plain_http = g_strcmp0(g_uri_get_scheme(uri), "http") == 0;
  gchar* text = g_uri_to_string(uri);
  std::string out = text;
  g_free(text);
  g_uri_unref(uri);
  if (!plain_http) return fail("invalid development server address: not http");
  return out;
}

}  // namespace

// The pointer leads into this context's own list, so it is valid only while that list is
// unchanged; null when no window has the label.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return fail(fmt::format("invalid version `{}`", text));
    auto number = parse_number(text.substr(0, dot));
    if (!number) return fail(std::move(number).error());
    parts[i] = *number;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

Result<AppContext> build_app_context(PageFiles files) {
  auto version = parse_semantic_version(BRUMLET_VERSION);
  if (!version) return fail(std::move(version).error());

  AppContext context;
  context.identity = {"Brumlet", BRUMLET_VERSION, "com.quorvane.brumlet"};
  context.windows.push_back(WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Brumlet",
      .size = {1100, 720},
      .min_size = {900, 620},
      .max_size = std::nullopt,
      .centred = true,
      .transparent = true,
      .dark_theme = true,
      .resizable = true,
      .accepts_drops = true,
  });
  context.security = {kContentSecurityPolicy, true};
  context.front_end.app_url = std::string(kAppOrigin) + "index.html";
  auto dev = check_dev_server(kDevServer);
  if (!dev) return fail(std::move(dev).error());
#ifdef BRUMLET_DEV_SERVER
  context.front_end.dev_server_url = std::move(*dev);
#endif
  context.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  context.plugins = ordered_json::object();
  // An inner pair that starts with a string becomes a key and its value, while the braces around
  // the single endpoint make it an array of one.
  context.plugins["updater"] = {
      {"endpoints", {fmt::format("https://{}/download/updater.json", BRUMLET_UPDATER_HOST)}},
      {"pubkey", BRUMLET_UPDATER_PUBKEY},
      {"windows", {{"installMode", "passive"}}},
  };
  context.package = {
      "Brumlet", *version, {"Quorvane"}, "Brumlet \u2014 disk cleaner by Quorvane", "brumlet"};
  // Width and height must agree with the embedded pixels: 32 by 32 at four bytes each is 4,096
  // bytes.
  context.default_window_icon = WindowIcon{
      32, 32,
      std::vector<uint8_t>(embedded::window_icon_rgba,
                           embedded::window_icon_rgba + embedded::window_icon_rgba_size)};
  context.page_files = files;
  auto grants = load_grant_table();
  if (!grants) return fail(std::move(grants).error());
  context.grants = std::move(*grants);
  return context;
}

}  // namespace brumlet
