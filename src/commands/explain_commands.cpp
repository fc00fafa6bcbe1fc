#include "engine/explain/matcher.h"
#include "src/commands/bodies.h"

namespace brumlet {

Result<std::any> arg_queries(const ordered_json& value) {
  auto queries = read_queries(value);
  if (!queries) return fail(std::move(queries).error());
  return std::any(std::move(*queries));
}

void explain_rows(Command& command) {
  const auto& queries = command.args.get<std::vector<Query>>("queries");
  command.responder.ok(explain_rows(queries, explanation_matcher()));
}

}  // namespace brumlet
