// The table of every page command: name, route, arguments in reading order
// and body.
#include "src/commands/bodies.h"
#include "src/commands/dispatcher.h"

namespace brumlet {

// Built once on the first call, and the reference stays valid until the process ends. Each
// argument's name and reader must fit what the body asks for: arg_queries stores a
// std::vector<Query>, and explain_rows gets that same type under "queries". The order within a row
// matters as well, since the first argument that cannot be read decides the error:
// scan_large_files without a root complains about root before it looks at minBytes.
const std::vector<CommandDef>& command_table() {
  // The scan bodies block in job.get() until their walk has ended, so they belong on Job; on Main
  // they would hold up the window. cancel_scan is on Main, apart from the scans it has to reach
  // while they run.
  constexpr auto Main = Route::Main;
  constexpr auto Task = Route::Task;
  constexpr auto Job = Route::Job;
  // Names the flag at the end of an argument entry; entries without it are required. The body of
  // an optional argument has to read it with a fallback, as scan_large_files does for minBytes,
  // because the page may leave it out or send null.
  constexpr bool optional = true;
  // One row a line, so that adding a body touches one line.
  // clang-format off
  static const auto* table = new std::vector<CommandDef>{  // never destroyed
    {"scan_junk", Job, {}, scan_junk},
    {"scan_large_files", Job, {{"root", arg_text}, {"minBytes", arg_u64, optional}}, scan_large_files},
    {"scan_duplicates", Job, {{"root", arg_text}}, scan_duplicates},
    {"cancel_scan", Main, {}, cancel_scan},
    {"default_scan_root", Main, {}, default_scan_root},
    {"clean_files", Job, {{"paths", arg_text_list}, {"mode", arg_text}, {"scope", arg_text}}, clean_files},
    {"list_apps", Job, {}, list_apps},
    {"run_uninstaller", Task, {{"command", arg_text}}, run_uninstaller},
    {"remove_app_admin", Job, {{"path", arg_text}, {"name", arg_text}, {"mode", arg_text}}, remove_app_admin},
    {"list_startup_items", Job, {}, list_startup_items},
    {"set_startup_enabled", Job, {{"id", arg_text}, {"enabled", arg_bool}}, set_startup_enabled},
    {"explain_rows", Main, {{"queries", arg_queries}}, explain_rows},
    {"open_explanation_source", Task, {{"id", arg_text}}, open_explanation_source},
    {"prepare_uninstall", Task, {}, prepare_uninstall},
    {"get_settings", Main, {}, get_settings},
    {"save_settings", Main, {{"newSettings", arg_settings}}, save_settings},
    {"lifetime_stats", Main, {}, lifetime_stats},
    {"read_log", Main, {}, read_log},
    {"clear_log", Main, {}, clear_log},
    {"log_from_ui", Main, {{"level", arg_text}, {"area", arg_text}, {"message", arg_text}}, log_from_ui},
    {"can_self_update", Main, {}, can_self_update},
    {"app_version", Main, {}, app_version},
    {"auth_status", Task, {}, auth_status},
    {"start_sign_in", Task, {{"openBrowser", arg_bool, optional}}, start_sign_in},
    {"poll_sign_in", Task, {}, poll_sign_in},
    {"request_email_code", Task, {{"email", arg_text}, {"marketingSimilar", arg_bool}, {"marketingBroader", arg_bool}}, request_email_code},
    {"submit_email_code", Task, {{"email", arg_text}, {"code", arg_text}}, submit_email_code},
    {"sign_out", Task, {}, sign_out},
    {"account_summary", Task, {}, account_summary},
    {"open_account_page", Task, {}, open_account_page},
    {"open_site_page", Task, {{"path", arg_text}}, open_site_page},
    {"open_contribute_page", Task, {}, open_contribute_page},
    {"set_marketing_prefs", Task, {{"marketingSimilar", arg_bool}, {"marketingBroader", arg_bool}, {"securityAlerts", arg_bool}}, set_marketing_prefs},
    {"revoke_device", Task, {{"deviceId", arg_text}}, revoke_device},
    {"revoke_all_devices", Task, {}, revoke_all_devices},
    {"export_account_data", Task, {}, export_account_data},
    {"delete_account", Task, {}, delete_account},
    {"report_problem", Task, {{"area", arg_text}, {"kind", arg_text}}, report_problem},
    {"flag_explanation", Task, {{"id", arg_text}, {"reason", arg_text}, {"note", arg_text}}, flag_explanation},
#if BRUMLET_TEST_HOOKS
    {"test:emit_then_reply", Job, {{"count", arg_u64}, {"delayMs", arg_u64}}, test_emit_then_reply},
#endif
  };
  // clang-format on
  return *table;
}

}  // namespace brumlet
