/*
 * Decides which page calls may run and which addresses the opener may take. The grant table is
 * read from JSON built into the program; parsing stops at the first problem and returns an error,
 * so a half-read table never reaches a caller. decide_access then weighs a call's frame, page
 * address, window label and command name against that table, with is_local_page judging the
 * address. opener_url_allowed is a separate check that uses only the table's URL patterns.
 */
#include "shell/acl.h"

#include <glib.h>

#include <fmt/format.h>

#include "kit/json.h"

namespace brumlet {

namespace embedded {
extern const unsigned char page_grants_json[];
extern const std::size_t page_grants_json_size;
}  // namespace embedded

namespace {

constexpr std::string_view kAppSchemeName = "brumlet";

// substr cuts at the end of the text, so a text shorter than the head compares unequal instead of
// reading past its end.
bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

struct ParsedUri {
  std::string scheme;
  std::string host;
  int port = -1;
  bool has_userinfo = false;
};

// Returns nothing when GLib can't parse the text. The parts are copied out before g_uri_unref,
// since the pointers GLib returns belong to the GUri.
std::optional<ParsedUri> parse_uri(std::string_view text) {
  const std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  ParsedUri out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  out.scheme = scheme != nullptr ? scheme : "";
  out.host = host != nullptr ? host : "";
  out.port = g_uri_get_port(uri);
  out.has_userinfo = g_uri_get_userinfo(uri) != nullptr;
  g_uri_unref(uri);
  // Scheme and host are lower-cased here so that is_local_page can compare them with plain ==.
  for (char& c : out.scheme)
    c = g_ascii_tolower(c);
  for (char& c : out.host)
    c = g_ascii_tolower(c);
  return out;
}

// Patterns are globs with * and ?, matched case-sensitively against the whole label. An empty list
// matches no window.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string owned(label);
  for (const auto& pattern : patterns) {
    if (g_pattern_match_simple(pattern.c_str(), owned.c_str())) return true;
  }
  return false;
}

Result<std::vector<std::string>> read_texts(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("page grants: `{}` missing", key));
  auto texts = read_text_list(*it);
  if (!texts) return fail(fmt::format("page grants: `{}`: {}", key, texts.error()));
  return texts;
}

}  // namespace

Result<GrantTable> parse_grant_table(std::string_view json) {
  auto parsed = parse_strict_json(json);
  if (!parsed) return fail("page grants: " + parsed.error());
  const ordered_json& root = *parsed;
  if (!root.is_object()) return fail("page grants: not an object");

  GrantTable table;
  auto windows = read_texts(root, "windows");
  if (!windows) return fail(std::move(windows).error());
  table.windows = std::move(*windows);
  // Every grant of the program is for the local page only.
  if (root.value("local", false) != true) return fail("page grants: only local grants are built");

  const auto modules = root.find("modules");
  if (modules == root.end() || !modules->is_object()) return fail("page grants: `modules` missing");
  for (const auto& [module, commands] : modules->items()) {
    auto names = read_text_list(commands);
    if (!names) return fail(fmt::format("page grants: `{}`: {}", module, names.error()));
    for (const auto& name : *names) {
      const auto full = fmt::format("{}{}|{}", kModulePrefix, module, name);
      // The set would drop a repeat silently; insert's second value is false for one, which turns
      // it into an error. Module "process" with command "exit" is stored as "plugin:process|exit".
      if (!table.commands.insert(full).second) {
        return fail(fmt::format("page grants: {} granted twice", full));
      }
    }
  }

  const auto scope = root.find("openerScope");
  if (scope == root.end() || !scope->is_object()) return fail("page grants: `openerScope` missing");
  // A missing "allow" reads as an empty list, which leaves the opener with no permitted address.
  for (const auto& record : scope->value("allow", ordered_json::array())) {
    if (!record.is_object() || !record.contains("url")) {
      return fail("page grants: opener scope: a record without `url`");
    }
    auto url = read_text(record["url"]);
    if (!url) return fail("page grants: opener scope: " + url.error());
    table.opener_allow.push_back(std::move(*url));
  }
  // GrantTable has no place for deny rules and opener_url_allowed knows none, so a table with one
  // is refused rather than loaded without it.
  if (!scope->value("deny", ordered_json::array()).empty()) {
    return fail("page grants: the opener scope denies nothing");
  }
  return table;
}

Result<GrantTable> load_grant_table() {
  return parse_grant_table(std::string_view(
      reinterpret_cast<const char*>(embedded::page_grants_json), embedded::page_grants_json_size));
}

bool is_local_page(std::string_view uri, const std::optional<std::string>& dev_server) {
  const auto page = parse_uri(uri);
  if (!page || page->has_userinfo) return false;
  if (!dev_server)
    return page->scheme == kAppSchemeName && page->host == "localhost" && page->port == -1;
  // With a development server set, the program's own scheme no longer counts as local. If the
  // server's address can't be parsed, no page is local.
  const auto server = parse_uri(*dev_server);
  if (!server) return false;
  return page->scheme == server->scheme && page->port == server->port &&
         (page->host == "localhost" || page->host == "127.0.0.1");
}

Access decide_access(const GrantTable& grants, std::string_view name, const CallSource& source,
                     const std::optional<std::string>& dev_server) {
  const bool local = source.top_frame && is_local_page(source.page_uri, dev_server);
  const bool module = starts_with(name, kModulePrefix);
  // Own commands skip the window and grant checks, and an unknown name still gives Own. Past the
  // next check only module commands from the local page remain.
  if (!module && local) return Access::Own;
  // Every grant is local, so a page that is not ours matches none.
  if (!local) return Access::NotAllowed;
  if (!label_matches(grants.windows, source.window_label)) return Access::NotAllowed;
  // An exact, case-sensitive look-up of the full name: "plugin:Process|exit" and a bare
  // "plugin:process" find nothing.
  if (grants.commands.count(std::string(name)) == 0) return Access::NotAllowed;
  return Access::Module;
}

std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

bool opener_url_allowed(const GrantTable& grants, std::string_view url) {
  // The handler gets the text as it is: no white space or control
  // characters anywhere, and a scheme first.
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const std::string owned(url);
  if (!g_uri_is_valid(owned.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  const char* scheme = g_uri_peek_scheme(owned.c_str());
  if (scheme == nullptr) return false;
  std::string parsed = scheme;
  for (char& c : parsed)
    c = g_ascii_tolower(c);
  const std::string_view rest = std::string_view(owned).substr(parsed.size() + 1);
  for (const auto& pattern : grants.opener_allow) {
    const auto colon = pattern.find(':');
    if (colon == std::string::npos || pattern.substr(0, colon) != parsed) continue;
    const std::string_view tail = std::string_view(pattern).substr(colon + 1);
    if (tail == "*") return true;
    if (tail == "//*" && starts_with(rest, "//") && rest.size() > 2) return true;
  }
  return false;
}

}  // namespace brumlet
