/*
 * Parses the page's JSON queries into typed ones and answers them with the matcher from
 * explanation_matcher(), for the page command and for callers that hold raw JSON.
 */
#include "engine/explain/matcher.h"
#include "src/commands/bodies.h"
#include "src/commands/texts.h"

namespace brumlet {

// The std::any must hold exactly std::vector<Query>, the type explain_rows takes out under
// "queries".
Result<std::any> arg_queries(const ordered_json& value) {
  auto queries = read_queries(value);
  if (!queries) return fail(std::move(queries).error());
  return std::any(std::move(*queries));
}

void explain_rows(Command& command) {
  const auto& queries = command.args.get<std::vector<Query>>("queries");
  command.responder.ok(explain_rows(queries, explanation_matcher()));
}

Result<ordered_json> explain_rows(const ordered_json& queries) {
  auto read = read_queries(queries);
  if (!read) return fail(invalid_args_text("queries", "explain_rows", read.error()));
  return explain_rows(*read, explanation_matcher());
}

}  // namespace brumlet
