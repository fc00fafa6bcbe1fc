// The update manifest the web site publishes (see the README): the newest
// version, its plain-text notes, and per platform the package's address and
// its minisign signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace brumlet {

struct UpdateOffer {
  std::string version;
  std::string notes;      // plain text, "" when the manifest has none
  std::string url;        // https
  std::string signature;  // the text of the package's .minisig file
};

// This machine's entry in the manifest's "platforms": "linux-" and the
// machine name uname reports ("linux-x86_64", "linux-aarch64").
std::string current_platform();

// An offer when the manifest names a version above `running` with an entry
// for `platform`; none otherwise. Malformed manifests fail.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text,
                                                        std::string_view running,
                                                        std::string_view platform);

}  // namespace brumlet
