/*
 * Keeps one started sign-in on disk as JSON and gives it back after a restart. Saving renders the
 * record and replaces the file; loading runs the other way, and a file that is absent, not UTF-8
 * or not a full record gives none, so a caller cannot tell these apart.
 */
#include "src/auth/pending_sign_in.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kit/files.h"
#include "kit/json.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/auth/session.h"

namespace brumlet {
namespace {

constexpr size_t kMaxFileBytes = 1 << 16;

}  // namespace

std::string render_pending_sign_in(const PendingSignIn& pending) {
  ordered_json j;
  j["deviceCode"] = pending.device_code;
  j["deviceSecret"] = pending.device_secret;
  j["expiresAt"] = pending.expires_at;
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<PendingSignIn> read_pending_sign_in_text(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "PendingSignIn",
                                   {"deviceCode", "deviceSecret", "expiresAt"}, UnknownKeys::Skip);
  if (!reader) return std::nullopt;
  PendingSignIn p;
  if (!reader->required_into("deviceCode", read_text, p.device_code)) return std::nullopt;
  if (!reader->required_into("deviceSecret", read_text, p.device_secret)) return std::nullopt;
  // A missing expiresAt leaves 0, no local expiry, while a value that read_u64 refuses rejects the
  // whole record.
  auto expires = reader->or_empty("expiresAt", read_u64);
  if (!expires) return std::nullopt;
  p.expires_at = *expires;
  return p;
}

void save_pending_sign_in(const PendingSignIn& pending) {
  const auto path = pending_signin_path();
  if (!path) return;
  if (const auto dir = data_dir()) (void)make_private_dirs(*dir);
  // The mode is set again only after a successful replacement, so a failed one does not touch the
  // old file's mode.
  if (replace_file(*path, render_pending_sign_in(pending), 0600))
    (void)::chmod(path->c_str(), 0600);
}

std::optional<PendingSignIn> load_pending_sign_in() {
  const auto path = pending_signin_path();
  if (!path) return std::nullopt;
  const auto text = read_whole_file(*path, kMaxFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return read_pending_sign_in_text(*text);
}

void remove_pending_sign_in() {
  if (const auto path = pending_signin_path()) (void)::unlink(path->c_str());
}

}  // namespace brumlet
