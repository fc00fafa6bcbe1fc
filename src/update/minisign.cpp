/*
 * Parses minisign's key and signature texts and verifies data or an open file against them with
 * libsodium. The parsers fill MinisignKey and MinisignSignature; the two verify functions compare
 * key ids, choose the signed message by the prehashed flag, and both end in check_signed. The
 * parsing and verifying entry points each call sodium_ready first, so callers need no setup of
 * their own. Data in memory and the same bytes in a file have to get the same verdict.
 */
#include "src/update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kit/error.h"

namespace brumlet {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Small enough to stay in the cache between the read and the hash.
constexpr size_t kReadBlock = size_t{1} << 16;

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. If the lambda throws, call_once leaves the flag unset and the next call tries again.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  });
}

// Strict base64 (standard alphabet, padded) of exactly `size` bytes.
bool decode_exact(std::string_view text, uint8_t* out, size_t size) {
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, sodium_base642bin stops at the first foreign character without failing,
  // and shorter input decodes too. Both the length and the stopping place must therefore be
  // checked.
  return written == size && end == text.data() + text.size();
}

// Accepts LF and CRLF. A final newline adds no empty line: "a\nb\n" gives two lines, "a\n\nb"
// gives three. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

Result<MinisignKey> key_from_line(std::string_view line) {
  // 42 bytes: 2 of algorithm, 8 of key id, 32 of Ed25519 key.
  uint8_t raw[42];
  if (!decode_exact(line, raw, sizeof raw)) return fail("the public key is not valid base64");
  if (raw[0] != 'E' || raw[1] != 'd') return fail("the public key is not an Ed25519 key");
  MinisignKey key;
  std::memcpy(key.id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

Result<void> check_signed(const MinisignKey& key, const MinisignSignature& sig,
                          const unsigned char* message, size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0) {
    return fail("the package's signature does not match its contents");
  }
  // Rebuilds what the global signature covers. The length is passed explicitly because the
  // signature bytes may include zeros. Without this second check the trusted comment could be
  // edited while the package still matched.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail("the signature's trusted comment has been altered");
  }
  return {};
}

// Runs before any data is read or hashed. A wrong key would fail later anyway, but with a message
// blaming the package's contents; equal ids prove nothing by themselves, and the signature still
// decides.
Result<void> check_key_id(const MinisignKey& key, const MinisignSignature& sig) {
  if (key.id != sig.key_id) {
    return fail("the package was signed with another key (" + minisign_key_id_text(sig.key_id) +
                ", expected " + minisign_key_id_text(key.id) + ")");
  }
  return {};
}

}  // namespace

// Works from the last byte to the first: an id of 01 followed by seven zero bytes becomes
// "0000000000000001" and is then trimmed to "1". For an all-zero id the search finds nothing, and
// the limit of size - 1 keeps a single "0".
std::string minisign_key_id_text(const std::array<uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The id is a little-endian number.
  for (size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  // As minisign prints it: no leading zeros.
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  return out;
}

Result<MinisignKey> parse_minisign_public_key(std::string_view file_text) {
  sodium_ready();
  const auto lines = lines_of(file_text);
  // The size test comes first, so lines[0] and lines[1] exist when they are read. Further lines
  // are accepted only if empty.
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return fail("the public key file is not in minisign's form");
  }
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("the public key file is not in minisign's form");
  return key_from_line(lines[1]);
}

Result<MinisignKey> decode_minisign_public_key(std::string_view base64_of_file) {
  sodium_ready();
  // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the input always
  // suffices.
  std::string file(base64_of_file.size(), '\0');
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                        base64_of_file.data(), base64_of_file.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64_of_file.data() + base64_of_file.size()) {
    return fail("the built-in public key is not valid base64");
  }
  // Drops the unused tail; its zero bytes would otherwise be parsed as part of the key file.
  file.resize(written);
  return parse_minisign_public_key(file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  sodium_ready();
  const auto lines = lines_of(text);
  const auto bad = [] { return fail("the package's signature is not a minisign signature"); };
  // Four lines are required, in this order: untrusted comment, signature, trusted comment, global
  // signature. The untrusted comment is matched by its prefix and then ignored, as no signature
  // covers it.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return bad();
  }
  for (size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return bad();
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  uint8_t raw[74];
  if (!decode_exact(lines[1], raw, sizeof raw)) return bad();
  MinisignSignature sig;
  // Only the case of the second letter tells the two forms apart. It decides whether the verifiers
  // pass a digest or the raw bytes to check_signed.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("the package's signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return bad();
  }
  return sig;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view data) {
  sodium_ready();
  if (auto same = check_key_id(key, sig); !same) return same;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return check_signed(key, sig, bytes, data.size());
  // crypto_generichash_BYTES_MAX is 64, the BLAKE2b-512 length. verify_minisign_file must use the
  // same length, since the length is part of the hash's parameters.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return check_signed(key, sig, digest, sizeof digest);
}

Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, int fd) {
  sodium_ready();
  if (auto same = check_key_id(key, sig); !same) return same;
  // Reads errno, so it must be called right after the failing call.
  const auto io = [](const char* what) {
    return fail(std::string(what) + ": " + os_error_description(errno));
  };
  if (!sig.prehashed) {
    // Signed whole: the file is mapped rather than copied.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io("cannot read the package");
    const auto size = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file is checked without a mapping.
    if (size == 0) return check_signed(key, sig, nullptr, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return io("cannot read the package");
    // The verdict is stored first because the mapping has to stay in place until check_signed is
    // done.
    auto checked = check_signed(key, sig, static_cast<const unsigned char*>(map), size);
    ::munmap(map, size);
    return checked;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> block(kReadBlock);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands and
    // leaves its position unmoved.
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same offset is tried again.
      if (errno == EINTR) continue;
      return io("cannot read the package");
    }
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<size_t>(n));
    // Advances by what was actually read. Short reads do no harm, as the digest does not depend on
    // how the data is split.
    offset += n;
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return check_signed(key, sig, digest, sizeof digest);
}

}  // namespace brumlet
