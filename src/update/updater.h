// Checks the site's manifest for a newer version and installs one over the
// running AppImage: the package is downloaded into a sibling temporary
// file, verified against the built-in key, given the program file's mode
// and renamed over it. Nothing touches the program file before the package
// is verified, and a failed install leaves no temporary file behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/result.h"
#include "src/net/http.h"
#include "src/update/manifest.h"
#include "src/update/minisign.h"

namespace brumlet {

// The manifest's address: the configured one, or in test builds
// BRUMLET_TEST_UPDATER_ENDPOINT when set (read at every call).
std::string updater_endpoint(const std::string& configured);

// The file an install may replace: $APPIMAGE when it is a non-empty absolute
// path to a regular file (not a link) in a writable folder. The error is a
// sentence for the user.
Result<std::string> self_update_target();

struct UpdaterConfig {
  std::string endpoint;
  std::optional<MinisignKey> key;  // none: this build cannot verify, so never installs
  std::string running_version;
  std::string platform;
};

// Download progress, called in this order from any thread.
struct InstallEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(size_t chunk_length)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  using CheckDone = std::function<void(Result<std::optional<UpdateOffer>>)>;
  using InstallDone = std::function<void(Result<void>)>;

  Updater(HttpClient client, UpdaterConfig config);

  // `done` runs once, later, on a task of the run time.
  void check(CheckDone done) const;

  // Replaces `target` with the offer's package. A second install while one
  // runs fails at once. `done` runs once, on a task or (for that refusal
  // and for errors found before downloading) before install returns.
  void install(const UpdateOffer& offer, const std::string& target, InstallEvents events,
               InstallDone done);

 private:
  HttpClient client_;
  UpdaterConfig config_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace brumlet
