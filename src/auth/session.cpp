/*
 * Keeps this device's sign-in in the SecretStore it is handed and in a few small files whose paths
 * all come from data_file. The refresh token goes to the store first and to session.token only
 * when the store refuses; reading follows the same order. The session record passes through
 * render_session on its way out and read_session_text on its way in. An identifier held in the
 * session takes precedence over the device-id file, which serves while no session can be loaded.
 */
#include "src/auth/session.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kit/files.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/log.h"

namespace brumlet {
namespace {

// Our files hold a few short texts; anything this large is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_whole_file(path, kMaxFileBytes);
  // Text that is not valid UTF-8 counts as no file, so callers treat a damaged file like an absent
  // one.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void restrict_to_owner(const std::string& path) {
  (void)::chmod(path.c_str(), 0600);
}

void make_data_dir() {
  if (const auto dir = data_dir()) (void)make_private_dirs(*dir);
}

}  // namespace

std::optional<std::string> session_path() {
  return data_file("session.json");
}
std::optional<std::string> token_file_path() {
  return data_file("session.token");
}
std::optional<std::string> pending_signin_path() {
  return data_file("pending-signin.json");
}
std::optional<std::string> device_id_path() {
  return data_file("device-id");
}

std::optional<Session> read_session_text(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "Session", {"email", "uid", "lastVerified", "deviceId"},
                                   UnknownKeys::Skip);
  if (!reader) return std::nullopt;
  Session s;
  if (!reader->required_into("email", read_text, s.email)) return std::nullopt;
  if (!reader->required_into("uid", read_text, s.uid)) return std::nullopt;
  if (!reader->required_into("lastVerified", read_u64, s.last_verified)) return std::nullopt;
  // Only deviceId may be missing; it then reads as empty, and device_id() fills it in later. A
  // wrong type still rejects the whole record.
  auto device = reader->or_empty("deviceId", read_text);
  if (!device) return std::nullopt;
  s.device_id = std::move(*device);
  return s;
}

std::string render_session(const Session& s) {
  ordered_json j;
  j["email"] = s.email;
  j["uid"] = s.uid;
  j["lastVerified"] = s.last_verified;
  j["deviceId"] = s.device_id;
  // Invalid UTF-8 in a member is replaced here; with the library's default handler dump would
  // throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<Session> load_session() {
  const auto path = session_path();
  if (!path) return std::nullopt;
  const auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  return read_session_text(*text);
}

void save_session(const Session& session) {
  const auto path = session_path();
  if (!path) return;
  make_data_dir();
  (void)replace_file(*path, render_session(session), 0600);
  // Runs even when the write failed, so an older file left in place also ends up at 0600.
  restrict_to_owner(*path);
}

std::optional<std::string> read_refresh_token(SecretStore& store) {
  // An empty secret is still an answer; only a failed read falls through to the file.
  if (auto secret = store.read()) return std::move(*secret);
  const auto path = token_file_path();
  if (!path) return std::nullopt;
  const auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> store_refresh_token(std::string_view token, SecretStore& store) {
  auto stored = store.write(token);
  if (stored) return std::nullopt;
  const std::string why = stored.error();
  (void)store.remove();
  const auto path = token_file_path();
  if (!path) return std::string(kStorageFailedText);
  make_data_dir();
  if (!replace_file(*path, token, 0600)) return std::string(kStorageFailedText);
  restrict_to_owner(*path);
  return fmt::format(
      "No system keychain is available ({}), so your sign-in is stored in a protected file "
      "instead.",
      why);
}

void sign_out_locally(SecretStore& store) {
  (void)store.remove();
  if (const auto path = token_file_path()) (void)::unlink(path->c_str());
  if (const auto path = session_path()) (void)::unlink(path->c_str());
}

Result<std::string> device_id() {
  // While a session loads, device-id is not consulted: a new identifier goes into session.json
  // alone.
  if (auto session = load_session()) {
    if (!session->device_id.empty()) return session->device_id;
    BRUMLET_TRY(session->device_id, random_hex(16));
    save_session(*session);
    return session->device_id;
  }
  const auto path = device_id_path();
  // With nowhere to keep it, each call gives a different identifier.
  if (!path) return random_hex(16);
  if (const auto text = read_text_file(*path)) {
    const std::string_view trimmed = trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  BRUMLET_TRY(auto id, random_hex(16));
  make_data_dir();
  (void)replace_file(*path, id, 0666);
  return id;
}

std::string device_name() {
  std::string name;
  const char* host = std::getenv("HOSTNAME");
  // A value that is not valid UTF-8 is treated like an unset one and lets COMPUTERNAME be tried.
  if (host != nullptr && is_valid_utf8(host)) {
    name = host;
  } else if (const char* pc = std::getenv("COMPUTERNAME"); pc != nullptr && is_valid_utf8(pc)) {
    name = pc;
  }
  if (!name.empty()) return name;
  return fmt::format("Brumlet on {}", "linux");
}

Result<std::string> random_hex(size_t n) {
  std::string bytes(n, '\0');
  size_t have = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // resumes at offset have. For n = 16 and a first read of 10 bytes, the next call asks for 6.
  // With n = 0 the loop is skipped and the result is empty text.
  while (have < n) {
    const ssize_t got = ::getrandom(bytes.data() + have, n - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("OS random number generator unavailable");
    have += static_cast<size_t>(got);
  }
  std::string hex;
  hex.reserve(2 * n);
  for (const unsigned char b : bytes)
    hex += fmt::format("{:02x}", b);
  return hex;
}

uint64_t unix_now() {
  return unix_now_seconds();
}

}  // namespace brumlet
