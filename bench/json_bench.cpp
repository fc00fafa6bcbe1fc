// The strict reader on one object with many keys: the save_settings
// arguments, the ten settings plus N extra keys, parsed and then read as the
// settings record. Linear time shows as a flat time per key from 50,000 to
// 200,000 keys.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kit/json.h"

namespace brumlet {
namespace {

std::string settings_with_extra_keys(int64_t extra) {
  std::string text =
      R"({"scheduleEnabled":true,"intervalHours":2,"thresholdBytes":3,"launchAtLogin":false,)"
      R"("minimiseToTray":false,"defaultCleanMode":"permanent","telemetryEnabled":false,)"
      R"("autoCheckUpdates":true,"syncActivity":false,"reminders":false)";
  for (int64_t i = 0; i < extra; ++i)
    text += fmt::format(R"(,"extra-key-{}":{})", i, i);
  text += '}';
  return text;
}

void per_key(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::string arguments(int64_t extra) {
  return R"({"newSettings":)" + settings_with_extra_keys(extra) + "}";
}

void BM_ParseObject(benchmark::State& state) {
  const std::string text = arguments(state.range(0));
  for (auto _ : state) {
    auto value = parse_strict_json(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  per_key(state);
}

// Parsing and then the lookups a record reader makes: one per field.
void BM_ParseAndReadRecord(benchmark::State& state) {
  const std::string text = arguments(state.range(0));
  for (auto _ : state) {
    auto value = parse_strict_json(text);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      break;
    }
    auto reader = RecordReader::open(
        (*value)["newSettings"], "Settings",
        {"scheduleEnabled", "intervalHours", "thresholdBytes", "launchAtLogin", "minimiseToTray",
         "defaultCleanMode", "telemetryEnabled", "autoCheckUpdates", "syncActivity", "reminders"},
        UnknownKeys::Skip);
    auto last = reader->required("reminders", read_bool);
    benchmark::DoNotOptimize(last);
  }
  per_key(state);
}

// The driver's request line with the arguments holding the keys: they are
// checked for syntax and handed on as text.
void BM_RequestMembers(benchmark::State& state) {
  const std::string text = R"({"cmd":"save_settings","args":)" + arguments(state.range(0)) + "}";
  for (auto _ : state) {
    auto members = parse_json_members(text, {"args"});
    if (!members) state.SkipWithError(members.error().c_str());
    benchmark::DoNotOptimize(members);
  }
  per_key(state);
}

#define KEY_COUNTS ->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ParseObject) KEY_COUNTS;
BENCHMARK(BM_ParseAndReadRecord) KEY_COUNTS;
BENCHMARK(BM_RequestMembers) KEY_COUNTS;

}  // namespace
}  // namespace brumlet

BENCHMARK_MAIN();
