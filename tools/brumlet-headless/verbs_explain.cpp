// explain_rows {queries}: the knowledge-base matcher, answered at once.
#include "engine/explain/matcher.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

const Registration explain_rows_verb(
    "explain_rows", [](const ordered_json& args, EventSink&, CancelFlag&) -> Result<ordered_json> {
      // Arguments that are not an object get args.end() here, so null or an array is answered as a
      // missing key.
      const auto queries = args.is_object() ? args.find("queries") : args.end();
      if (queries == args.end()) {
        return fail(invalid_args_text("queries", "explain_rows",
                                      "command explain_rows missing required key queries"));
      }
      // The value is passed on as found; its type is not checked here.
      return explain_rows(*queries);
    });

}  // namespace
}  // namespace brumlet::headless
