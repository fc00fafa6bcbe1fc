// Checks minisign signatures with libsodium: the key id, the Ed25519
// signature over the BLAKE2b-512 digest of the file ("ED", minisign's
// default) or over the file itself ("Ed"), and the global signature over
// the 64 signature bytes followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace brumlet {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false: "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file as `minisign -G` writes it: a comment line,
// then the base64 key line.
Result<MinisignKey> parse_minisign_public_key(std::string_view file_text);

// The same file given as base64 of its bytes (how the build carries it).
Result<MinisignKey> decode_minisign_public_key(std::string_view base64_of_file);

// The text of a .minisig file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string minisign_key_id_text(const std::array<uint8_t, 8>& id);

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view data);

// Reads the open file `fd` from its start.
Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, int fd);

}  // namespace brumlet
