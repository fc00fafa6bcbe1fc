#include "src/commands/bodies.h"

namespace brumlet {
namespace {

Result<QueryArg> read_query(const ordered_json& value) {
  auto reader = RecordReader::open(value, "Query", {"context", "names", "path"}, UnknownKeys::Skip,
                                   /*allow_array=*/true);
  if (!reader) return fail(reader.error());
  QueryArg q;
  auto context = reader->required("context", read_text);
  if (!context) return fail(std::move(context).error());
  q.context = std::move(*context);
  if (const ordered_json* names = reader->find("names")) {
    auto list = read_text_list(*names);
    if (!list) return fail(std::move(list).error());
    q.names = std::move(*list);
  }
  if (const ordered_json* path = reader->find("path")) {
    auto text = read_text(*path);
    if (!text) return fail(std::move(text).error());
    q.path = std::move(*text);
  }
  return q;
}

}  // namespace

Result<std::any> arg_queries(const ordered_json& value) {
  auto queries = read_list<QueryArg>(value, read_query);
  if (!queries) return fail(std::move(queries).error());
  return std::any(std::move(*queries));
}

void explain_rows(Command& command) {
  // TODO(explain matcher): answer one row or null per query through
  // engine/explain/matcher.h once the matcher is in; until then the command
  // is not served.
  (void)command.args.get<std::vector<QueryArg>>("queries");
  command.responder.error(not_found_text(command.name));
}

}  // namespace brumlet
