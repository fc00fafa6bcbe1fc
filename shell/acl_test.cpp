/*
 * Checks the access rules against the grant table that is really built into the program, not a
 * sample, so a change to that table can fail tests here. grants() loads it once and shares it
 * between the tests. The decision tests are tables of cases run through decide_access,
 * is_local_page and opener_url_allowed, while malformed tables go straight to parse_grant_table.
 * The last test covers the JSON envelope in which replies go back to the page.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

#include <map>

#include "shell/bridge.h"

namespace brumlet {
namespace {

const GrantTable& grants() {
  // Loaded on the first call and kept for the whole run. A failed load is reported once and leaves
  // an empty table, so later tests fail on their own checks instead of reading a missing value.
  static const GrantTable table = [] {
    auto loaded = load_grant_table();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? std::move(*loaded) : GrantTable{};
  }();
  return table;
}

TEST(PageGrants, TheBuiltInTable) {
  std::map<std::string, int> per_module;
  for (const auto& name : grants().commands) {
    // The cut below relies on this prefix being seven characters long, so the test ends here if a
    // name lacks it.
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // Takes the text between the prefix and the bar: in "plugin:window|set_title" the bar is at
    // 13, so 13 - 7 = 6 characters give "window".
    per_module[name.substr(7, name.find('|') - 7)]++;
  }
  EXPECT_EQ(grants().commands.size(), 123u);
  // Compares the whole map, so a module that is added or dropped fails as well as a changed count.
  // The counts add up to the 123 above; a new grant means changing both.
  EXPECT_EQ(per_module, (std::map<std::string, int>{
                            {"app", 8},
                            {"event", 4},
                            {"image", 5},
                            {"menu", 22},
                            {"path", 8},
                            {"resources", 1},
                            {"tray", 12},
                            {"webview", 4},
                            {"window", 29},
                            {"autostart", 3},
                            {"dialog", 3},
                            {"notification", 16},
                            {"opener", 2},
                            {"process", 2},
                            {"updater", 4},
                        }));
  EXPECT_EQ(grants().windows, std::vector<std::string>{"main"});
  EXPECT_EQ(grants().opener_allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(PageGrants, RefusesMalformedTables) {
  // Each table has one thing wrong: a command granted twice, a repeated "modules" key, local set
  // to false, windows as a text instead of a list, and a record with "uri" where "url" is
  // required. The repeated key has to be caught by parse_strict_json, as nothing after it would
  // notice.
  const char* cases[] = {
      R"({"windows":["main"],"local":true,"modules":{"process":["exit","exit"]},"openerScope":{"allow":[],"deny":[]}})",
      R"({"windows":["main"],"local":true,"modules":{},"modules":{},"openerScope":{"allow":[],"deny":[]}})",
      R"({"windows":["main"],"local":false,"modules":{},"openerScope":{"allow":[],"deny":[]}})",
      R"({"windows":"main","local":true,"modules":{},"openerScope":{"allow":[],"deny":[]}})",
      R"({"windows":["main"],"local":true,"modules":{},"openerScope":{"allow":[{"uri":"x:*"}],"deny":[]}})",
  };
  for (const char* json : cases)
    EXPECT_FALSE(parse_grant_table(json)) << json;
}

constexpr std::string_view kPage = "brumlet://localhost/index.html";

TEST(PageAccess, DecisionTable) {
  struct Case {
    std::string_view name;
    std::string_view uri;
    bool top_frame;
    std::string_view label;
    Access want;
  };
  // The refused addresses differ from the local page in one respect or another: scheme, host, user
  // info or port. An explicit port 80 is refused because the local page must name none, and the
  // empty address because it doesn't parse.
  const Case cases[] = {
      // Own commands: the local page's top frame only, no look-up.
      {"get_settings", kPage, true, "main", Access::Own},
      {"no_such_command", kPage, true, "main", Access::Own},  // the dispatcher answers
      {"get_settings", "brumlet://localhost/", true, "main", Access::Own},
      {"get_settings", kPage, false, "main", Access::NotAllowed},
      {"get_settings", "https://example.com/", true, "main", Access::NotAllowed},
      {"get_settings", "http://127.0.0.1:1420/", true, "main", Access::NotAllowed},
      {"get_settings", "brumlet://evil/index.html", true, "main", Access::NotAllowed},
      {"get_settings", "brumlet://localhost@evil/", true, "main", Access::NotAllowed},
      {"get_settings", "brumlet://localhost:80/", true, "main", Access::NotAllowed},
      {"get_settings", "", true, "main", Access::NotAllowed},
      // Module commands: granted by name, window "main", local page.
      {"plugin:notification|is_permission_granted", kPage, true, "main", Access::Module},
      {"plugin:process|exit", kPage, true, "main", Access::Module},
      {"plugin:window|start_dragging", kPage, true, "main", Access::Module},
      {"plugin:app|version", kPage, true, "main", Access::Module},
      {"plugin:window|set_title", kPage, true, "main", Access::NotAllowed},
      {"plugin:opener|open_path", kPage, true, "main", Access::NotAllowed},
      {"plugin:app|app_hide", kPage, true, "main", Access::NotAllowed},
      {"plugin:webview|set_webview_zoom", kPage, true, "main", Access::NotAllowed},
      {"plugin:process", kPage, true, "main", Access::NotAllowed},
      {"plugin:Process|exit", kPage, true, "main", Access::NotAllowed},
      {"plugin:process|exit", kPage, true, "other", Access::NotAllowed},
      {"plugin:process|exit", kPage, false, "main", Access::NotAllowed},
      {"plugin:process|exit", "https://example.com/", true, "main", Access::NotAllowed},
  };
  for (const auto& c : cases) {
    // The braces follow CallSource's field order, label, address, frame, which is not the order of
    // the columns in Case. Label and address are both string views, so swapping them would still
    // compile. nullopt selects the program's own scheme as the local page.
    EXPECT_EQ(decide_access(grants(), c.name, {c.label, c.uri, c.top_frame}, std::nullopt), c.want)
        << c.name << " from " << c.uri << (c.top_frame ? "" : " (sub-frame)") << " in " << c.label;
  }
}

TEST(PageAccess, DevelopmentServerIsTheOnlyLocalPage) {
  const std::optional<std::string> dev = "http://127.0.0.1:1420/";
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:1420/", true},       {"http://localhost:1420/src/index.html", true},
      {"http://LOCALHOST:1420/", true},       {"http://127.0.0.1:1421/", false},
      {"https://127.0.0.1:1420/", false},     {"http://127.0.0.2:1420/", false},
      {"http://user@localhost:1420/", false}, {"brumlet://localhost/index.html", false},
  };
  for (const auto& [uri, local] : cases) {
    EXPECT_EQ(is_local_page(uri, dev), local) << uri;
    // The same address also goes through decide_access, to show that it passes the development
    // server on. An own command is used because its answer depends only on the page and the frame.
    EXPECT_EQ(decide_access(grants(), "get_settings", {"main", uri, true}, dev),
              local ? Access::Own : Access::NotAllowed)
        << uri;
  }
}

TEST(PageAccess, NotAllowedText) {
  EXPECT_EQ(not_allowed_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

TEST(OpenerScope, ParsedScheme) {
  const std::pair<std::string_view, bool> cases[] = {
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"http://example.com/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://example.com/", true},  // schemes are case-insensitive
      {"MailTo:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {" https://example.com/", false},
      {"\thttps://example.com/", false},
      {"https://exa mple.com/", false},
      {"https:example.com", false},  // no authority: not "https://*"
      {"http://", false},
      {"httpx://example.com/", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    // The quotes in the message make a leading blank or an empty address visible when a case
    // fails.
    EXPECT_EQ(opener_url_allowed(grants(), url), allowed) << '"' << url << '"';
  }
}

TEST(PageReply, Envelope) {
  // On success the value is already JSON text and goes in unquoted: {"a":1} stays an object and
  // null stays null.
  EXPECT_EQ(reply_envelope({true, R"({"a":1})"}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":true,"value":null})");
  // An error is plain text and becomes a JSON string, so its quotes and line break must come out
  // escaped.
  EXPECT_EQ(reply_envelope({false, "Command \"x\" not found\n"}),
            R"({"ok":false,"error":"Command \"x\" not found\n"})");
  // The byte 0xFF is never valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the reply
  // stays valid JSON. The blank after each hex escape matters: a following "b" would be read as
  // another hex digit.
  EXPECT_EQ(reply_envelope({false, "bad \xff byte"}),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace brumlet
