// explain_rows on 1,000 mixed queries and the one-time knowledge-base load,
// on the built-in text and on a generated one of the full size (311 entries,
// about 200 KB), since the built-in one may be a short placeholder.
#include <benchmark/benchmark.h>

#include <iterator>

#include <fmt/format.h>

#include "engine/explain/knowledge_base.h"
#include "engine/explain/matcher.h"

namespace brumlet {
namespace {

// Entries shaped like the real ones: 77 for "linux" among 311 (every fourth
// entry), texts of about the real length, one kind of key each. Linux entry
// number r (0 to 76) is a cache name, a startup name or prefix, a file
// extension or a cache path fragment, after r % 4.
std::string generated_knowledge_base() {
  ordered_json entries = ordered_json::array();
  const std::string sentence =
      "A plain sentence of the usual length that says what this item is for a home user. ";
  for (int i = 0; i < 311; ++i) {
    const int r = i / 4;
    const bool for_linux = i % 4 == 0 && r < 77;
    ordered_json keys = {{"names", ordered_json::array()},
                         {"prefixes", ordered_json::array()},
                         {"paths", ordered_json::array()},
                         {"extensions", ordered_json::array()}};
    const char* context = "app";
    switch (r % 4) {
      case 0:
        context = "cache";
        keys["names"].push_back(fmt::format("Item-{}", r));
        break;
      case 1:
        context = "startup";
        keys["names"].push_back(fmt::format("org.example.Item{}", r));
        keys["prefixes"].push_back(fmt::format("item-{}-", r));
        break;
      case 2:
        context = "file";
        keys["extensions"].push_back(fmt::format("x{}", r));
        break;
      default:
        context = "cache";
        keys["paths"].push_back(fmt::format("/.tool{}/cache/", r));
    }
    entries.push_back({{"id", fmt::format("{}-item-{}", for_linux ? "linux" : "mac", i)},
                       {"title", fmt::format("Item number {}", i)},
                       {"what", sentence + sentence},
                       {"remove", sentence + sentence},
                       {"verdict", "check"},
                       {"platforms", for_linux ? ordered_json{"linux"} : ordered_json{"macos"}},
                       {"contexts", ordered_json{for_linux ? context : "data"}},
                       {"keys", keys},
                       {"source", fmt::format("https://www.example.org/items/{}", i)},
                       {"reviewed", "2026-11"}});
  }
  return entries.dump(1);
}

// Items that the built-in entries describe, whatever the generated ones hold.
const ordered_json kItemsOfThisDesktop[] = {
    {"cache", {"thumbnails"}, "/home/user/.cache/thumbnails"},
    {"cache", {"mozilla"}, "/home/user/.cache/mozilla"},
    {"startup", {"org.kde.plasmashell.desktop"}, "/etc/xdg/autostart/org.kde.plasmashell.desktop"},
    {"startup", {"gnome-keyring-ssh.desktop"}, "/etc/xdg/autostart/gnome-keyring-ssh.desktop"},
    {"cache", {"_cacache"}, "/home/user/.npm/_cacache"},
    {"file", {"ubuntu-24.04-desktop-amd64.iso"}, "/home/user/Downloads/ubuntu.iso"},
    {"logs", {"nvim"}, "/home/user/.local/state/nvim"},
};

// Cache folders, startup files, path fragments, file extensions, leftovers
// and misses, each for a different entry, with names and paths that differ
// from query to query. Against the generated entries most of them match.
ordered_json mixed_queries(size_t count) {
  ordered_json queries = ordered_json::array();
  for (size_t i = 0; i < count; ++i) {
    const size_t r = 4 * ((i / 8) % 19);
    switch (i % 8) {
      case 0:
        queries.push_back({{"context", "cache"},
                           {"names", {fmt::format("Item-{}", r)}},
                           {"path", fmt::format("/home/user/.cache/Item-{}", r)}});
        break;
      case 1:
        queries.push_back(
            {{"context", "startup"},
             {"names", {fmt::format("org.example.item{}.desktop", r + 1)}},
             {"path",
              fmt::format("/home/user/.config/autostart/org.example.item{}.desktop", r + 1)}});
        break;
      case 2:
        queries.push_back(
            {{"context", "startup"}, {"names", {fmt::format("item-{}-helper", r + 1)}}});
        break;
      case 3:
        queries.push_back({{"context", "cache"},
                           {"names", {"cache"}},
                           {"path", fmt::format("/home/user/.tool{}/cache", r + 3)}});
        break;
      case 4:
        queries.push_back({"file", {fmt::format("Download {}.X{}", i, r + 2)}});
        break;
      case 5:
        queries.push_back({{"context", "leftover"},
                           {"names", {fmt::format("Item-{}", r)}},
                           {"path", fmt::format("/home/user/Library/Caches/Item-{}", r)}});
        break;
      case 6:
        queries.push_back(kItemsOfThisDesktop[(i / 8) % std::size(kItemsOfThisDesktop)]);
        break;
      default:
        queries.push_back({{"context", "file"}, {"names", {fmt::format("notes-{}", i)}}});
    }
  }
  return queries;
}

void BM_LoadBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    auto entries = read_explanation_entries(explanation_entries_text());
    ExplanationMatcher matcher(*entries);
    benchmark::DoNotOptimize(matcher);
  }
  state.counters["entries"] = static_cast<double>(explanation_entries().size());
  state.counters["bytes"] = static_cast<double>(explanation_entries_text().size());
}
BENCHMARK(BM_LoadBuiltIn)->Unit(benchmark::kMillisecond);

void BM_LoadGenerated(benchmark::State& state) {
  const std::string text = generated_knowledge_base();
  for (auto _ : state) {
    auto entries = read_explanation_entries(text);
    ExplanationMatcher matcher(*entries);
    benchmark::DoNotOptimize(matcher);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadGenerated)->Unit(benchmark::kMillisecond);

// The command's whole body: reading the argument, matching, and the reply text.
void run_rows(benchmark::State& state, const ExplanationMatcher& matcher) {
  const ordered_json queries = mixed_queries(1000);
  size_t found = 0;
  const auto read_once = read_queries(queries);
  if (!read_once) {
    state.SkipWithError(read_once.error().c_str());
    return;
  }
  for (const Query& q : *read_once)
    found += matcher.match(q) != nullptr;
  for (auto _ : state) {
    auto read = read_queries(queries);
    const std::string reply = explain_rows(*read, matcher).dump();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["matched"] = static_cast<double>(found);
}

void BM_ExplainRows1000BuiltIn(benchmark::State& state) {
  run_rows(state, explanation_matcher());
}
BENCHMARK(BM_ExplainRows1000BuiltIn)->Unit(benchmark::kMillisecond);

void BM_ExplainRows1000Generated(benchmark::State& state) {
  static const auto* entries =
      new std::vector<Explanation>(*read_explanation_entries(generated_knowledge_base()));
  static const auto* matcher = new ExplanationMatcher(*entries);
  run_rows(state, *matcher);
}
BENCHMARK(BM_ExplainRows1000Generated)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brumlet

BENCHMARK_MAIN();
