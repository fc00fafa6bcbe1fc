// Anonymous usage events in the Measurement Protocol's form. Sending is fire
// and forget: the event goes to the HTTP thread and nothing waits for it or
// hears of its failure. Only coarse buckets leave the machine, never sizes,
// counts, paths or names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/net/http.h"

namespace brumlet {

struct AppState;

struct TelemetryClient {
  HttpClient http;
  std::string client_id;  // 32 lower-case hex digits, new at every start
};

std::string_view size_bucket(uint64_t bytes);
std::string_view count_bucket(uint64_t count);

// The request body: the client id, the one event with "source" and
// "app_version" set in its parameters, and the ads flag; keys sorted.
std::string analytics_payload(const TelemetryClient& client, std::string_view name,
                              nlohmann::json params);

// The collection address, or none while the measurement id or the secret
// is empty. In test builds BRUMLET_TEST_ANALYTICS_BASE replaces the host.
std::string analytics_address();

// Drops the event while the analytics switch is off or unconfigured;
// otherwise hands it to the HTTP thread (5 s limit) and returns.
void send_telemetry_event(const TelemetryClient& client, std::string_view name,
                          nlohmann::json params);

// For the commands: sends through the client in AppState, while one is set.
void track_event(const AppState& state, std::string_view name, nlohmann::json params);

}  // namespace brumlet
