// scan_junk: the junk scan job, called directly until the command layer
// serves it. Its scan-progress events are printed as they come.
#include "engine/junk.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

const Registration kScanJunk("scan_junk",
                             [](const ordered_json&, EventSink& events,
                                CancelFlag& cancel) -> Result<ordered_json> {
                               return job_answer(scan_junk_job(events, cancel));
                             });

}  // namespace
}  // namespace brumlet::headless
