// A started device sign-in, kept in memory and in pending-signin.json so a
// poll after a restart can still finish it. The file holds the device
// secret: it is written through a sibling created 0600, so it is never
// readable by others, not even for a moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brumlet {

struct PendingSignIn {
  std::string device_code;    // 32 hex digits, public (part of the pairing address)
  std::string device_secret;  // 64 hex digits, never leaves the device but in polls
  uint64_t expires_at = 0;    // Unix seconds; 0: no local expiry

  bool operator==(const PendingSignIn&) const = default;
};

// Compact JSON, members in declaration order, no blanks, no line feed.
std::string render_pending_sign_in(const PendingSignIn& pending);
// `deviceCode` and `deviceSecret` required, `expiresAt` optional (0),
// other members skipped.
std::optional<PendingSignIn> read_pending_sign_in_text(std::string_view text);

// Best effort: a failed write leaves the previous file in place.
void save_pending_sign_in(const PendingSignIn& pending);
std::optional<PendingSignIn> load_pending_sign_in();
// Deletes the file; a failure or a missing file is ignored.
void remove_pending_sign_in();

}  // namespace brumlet
