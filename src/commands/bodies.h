// The command bodies built so far, grouped as the table groups them, and the
// readers of the arguments that are whole records.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "src/commands/dispatcher.h"

namespace brumlet {

// The cleaner's own small commands.
void cancel_scan(Command& command);
void can_self_update(Command& command);
void app_version(Command& command);

// The junk scan and the clean.
void scan_junk(Command& command);
void clean_files(Command& command);
// Of "/Applications" and the home folder's "Applications" and "Library",
// those that are folders; without a home folder only the first.
std::vector<std::string> apps_scope_roots();

// Finder scans.
void default_scan_root(Command& command);
void scan_duplicates(Command& command);
void scan_large_files(Command& command);
// The canonical path of the folder `root` names (links followed), or
// "{root} is not a folder" with the text as given, or the system's message
// when it cannot be made canonical.
Result<std::string> resolve_scan_root(std::string_view root);

// Settings.
Result<std::any> arg_settings(const ordered_json& value);
void get_settings(Command& command);
void save_settings(Command& command);

// Log.
void read_log(Command& command);
void clear_log(Command& command);
void log_from_ui(Command& command);

// Lifetime statistics.
void lifetime_stats(Command& command);

// Explanations.
Result<std::any> arg_queries(const ordered_json& value);
void explain_rows(Command& command);
// The command on a `queries` value that has not been read; the error is the
// command's argument error.
Result<ordered_json> explain_rows(const ordered_json& queries);

// Applications, startup items, the explanation source and the uninstall
// preparation.
void list_apps(Command& command);
void run_uninstaller(Command& command);
void remove_app_admin(Command& command);
void list_startup_items(Command& command);
void set_startup_enabled(Command& command);
void open_explanation_source(Command& command);
void prepare_uninstall(Command& command);

// Reports to the account service.
void report_problem(Command& command);
void flag_explanation(Command& command);

// Sign-in, session status and sign-out.
void start_sign_in(Command& command);
void poll_sign_in(Command& command);
void request_email_code(Command& command);
void submit_email_code(Command& command);
void auth_status(Command& command);
void sign_out(Command& command);

// The account screen: summary, account actions and the site's pages.
void account_summary(Command& command);
void set_marketing_prefs(Command& command);
void revoke_device(Command& command);
void revoke_all_devices(Command& command);
void export_account_data(Command& command);
void delete_account(Command& command);
void open_account_page(Command& command);
void open_site_page(Command& command);
void open_contribute_page(Command& command);

#if BRUMLET_TEST_HOOKS
// Emits `count` "test-progress" events from a blocking-pool thread, `delayMs`
// apart, then replies with the count.
void test_emit_then_reply(Command& command);
#endif

}  // namespace brumlet
