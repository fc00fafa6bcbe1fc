/*
 * Builds usage events as JSON and posts them to the collection endpoint. track_event reaches the
 * client held in AppState and passes the event to send_telemetry_event, which tests the shared
 * on/off flag first, then the address, then the HTTP client, and builds the body only when all
 * three allow it. The address is put together anew for each send, so it follows the configuration
 * in force at that moment.
 */
#include "src/telemetry.h"

#include <chrono>
#include <cstdlib>

#include "kit/paths.h"
#include "src/app/app_state.h"
#include "src/auth/online.h"
#include "src/settings.h"

#ifndef BRUMLET_DEFAULT_GA_MEASUREMENT_ID
#define BRUMLET_DEFAULT_GA_MEASUREMENT_ID ""
#endif
#ifndef BRUMLET_DEFAULT_GA_API_SECRET
#define BRUMLET_DEFAULT_GA_API_SECRET ""
#endif

namespace brumlet {
namespace {

constexpr std::chrono::milliseconds kAnalyticsLimit{5000};

// An empty macro becomes nullopt, so env_or_default gets no build value instead of an empty one.
std::optional<std::string_view> build_setting(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return value;
}

std::string collection_base() {
#if BRUMLET_TEST_HOOKS
  if (const char* base = test_env("BRUMLET_TEST_ANALYTICS_BASE"); base != nullptr && *base) {
    return base;
  }
#endif
  return "https://www.google-analytics.com";
}

}  // namespace

// Units are binary and each limit belongs to the bucket above it: 104857599 bytes is
// "under_100mb", 104857600 (100 * 2^20) is "100mb_to_1gb".
std::string_view size_bucket(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (bytes == 0) return "none";
  if (bytes < 100 * kMiB) return "under_100mb";
  if (bytes < kGiB) return "100mb_to_1gb";
  if (bytes < 5 * kGiB) return "1gb_to_5gb";
  if (bytes < 20 * kGiB) return "5gb_to_20gb";
  return "over_20gb";
}

std::string_view count_bucket(uint64_t count) {
  if (count == 0) return "none";
  if (count < 10) return "1_to_9";
  if (count < 100) return "10_to_99";
  if (count < 1000) return "100_to_999";
  return "1000_plus";
}

std::string analytics_payload(const TelemetryClient& client, std::string_view name,
                              nlohmann::json params) {
  // Indexing a JSON array or string by key would throw, so only an object gets these members. They
  // are assigned last and so replace the caller's own.
  if (params.is_object()) {
    params["source"] = "desktop_app";
    params["app_version"] = BRUMLET_VERSION;
  }
  nlohmann::json event;
  event["name"] = name;
  event["params"] = std::move(params);
  nlohmann::json payload;
  payload["client_id"] = client.client_id;
  payload["events"] = nlohmann::json::array({std::move(event)});
  payload["non_personalized_ads"] = true;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string analytics_address() {
  const std::string id = env_or_default("BRUMLET_GA_MEASUREMENT_ID",
                                        build_setting(BRUMLET_DEFAULT_GA_MEASUREMENT_ID), "");
  if (id.empty()) return {};
  const std::string secret =
      env_or_default("BRUMLET_GA_API_SECRET", build_setting(BRUMLET_DEFAULT_GA_API_SECRET), "");
  if (secret.empty()) return {};
  return collection_base() + "/mp/collect?measurement_id=" + id + "&api_secret=" + secret;
}

void send_telemetry_event(const TelemetryClient& client, std::string_view name,
                          nlohmann::json params) {
  if (!telemetry_enabled_flag().load(std::memory_order_relaxed)) return;
  std::string address = analytics_address();
  if (address.empty() || !client.http) return;
  HttpRequest request;
  request.url = std::move(address);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = analytics_payload(client, name, std::move(params));
  request.limit = kAnalyticsLimit;
  client.http.send(std::move(request), [](const HttpOutcome&) {});
}

void track_event(const AppState& state, std::string_view name, nlohmann::json params) {
  // The lambda captures by reference and moves params out, so it must run at most once and before
  // track_event returns.
  state.telemetry.with([&](const std::optional<TelemetryClient>& client) {
    if (client) send_telemetry_event(*client, name, std::move(params));
  });
}

}  // namespace brumlet
