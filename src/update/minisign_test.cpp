/*
 * Checks the verifier against the minisign command line tool, which must be on the PATH. The
 * fixture makes key pairs "a" and "b" in a temporary directory; tests sign with the tool, alter
 * the package or the signature, and compare the tool's verdict with those of verify_minisign and
 * verify_minisign_file. Further tests cover the error texts and the two forms of the public key.
 */
#include "src/update/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::TempTree;

// Gives the exit code, or -1 when the command did not exit normally. A missing program shows up as
// the shell's 127, so callers compare with 0.
int shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT, because ASSERT needs a function returning void. An unreadable file is reported and
  // gives an empty string.
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Two key pairs made here; no secret key lives in the repository.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      // -W makes a key without a password, so the tool never stops to ask for one.
      ASSERT_EQ(shell("minisign -G -W -f -p " + tree_.path(std::string(name) + ".pub") + " -s " +
                      tree_.path(std::string(name) + ".key")),
                0);
    }
  }

  // Signs the file as it is on disk now and returns the signature's path. `legacy` adds -l, which
  // makes the tool sign the file itself ("Ed") instead of its digest.
  std::string sign(const std::string& file, const char* key, bool legacy) {
    const std::string sig = file + ".minisig";
    EXPECT_EQ(shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                    tree_.path(std::string(key) + ".key") + " -t 'version 0.1.28' -m " + file +
                    " -x " + sig),
              0);
    return sig;
  }

  MinisignKey key(const char* name) {
    auto parsed = parse_minisign_public_key(slurp(tree_.path(std::string(name) + ".pub")));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : MinisignKey{};
  }

  TempTree tree_;
};

TEST_F(MinisignTest, VerdictsMatchMinisign) {
  struct Case {
    const char* name;
    bool legacy;  // "Ed" instead of "ED"
    const char* verify_with;
    std::function<void(std::string& file, std::string& sig)> change;
    bool good;
  };
  // Edits one line of the signature text, counted from 0 and without its newline: 1 is the
  // signature, 2 the trusted comment, 3 the global signature.
  const auto replace_line = [](std::string& sig, size_t index,
                               const std::function<void(std::string&)>& edit) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i)
      start = sig.find('\n', start) + 1;
    const size_t end = sig.find('\n', start);
    std::string line = sig.substr(start, end - start);
    edit(line);
    sig.replace(start, end - start, line);
  };
  const std::vector<Case> cases = {
      {"good prehashed", false, "a", [](std::string&, std::string&) {}, true},
      {"good legacy", true, "a", [](std::string&, std::string&) {}, true},
      {"flipped byte prehashed", false, "a", [](std::string& f, std::string&) { f[100] ^= 1; },
       false},
      {"flipped byte legacy", true, "a", [](std::string& f, std::string&) { f[0] ^= 0x80; }, false},
      {"another key", false, "b", [](std::string&, std::string&) {}, false},
      {"altered trusted comment", false, "a",
       [&](std::string&, std::string& s) { replace_line(s, 2, [](std::string& l) { l += "9"; }); },
       false},
      {"truncated signature base64", false, "a",
       [&](std::string&, std::string& s) {
         // 74 bytes take 100 characters. Cutting a whole group of 4 leaves 96, still valid base64
         // but only 72 bytes, so it is the length check that must refuse it.
         replace_line(s, 1, [](std::string& l) { l.resize(l.size() - 4); });
       },
       false},
      {"truncated global signature base64", false, "a",
       [&](std::string&, std::string& s) {
         // 64 bytes take 88 characters ending in "==". Losing one "=" leaves incomplete padding,
         // so decoding itself must fail.
         replace_line(s, 3, [](std::string& l) { l.resize(l.size() - 1); });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(4096, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 + 3);
    const std::string file = tree_.path("package");
    spit(file, content);
    // Signing comes before the change, so the signature covers the original bytes. Both files are
    // then written back, to give the tool and our code the same altered input.
    const std::string sig_path = sign(file, "a", c.legacy);
    std::string sig = slurp(sig_path);
    c.change(content, sig);
    spit(file, content);
    spit(sig_path, sig);

    const bool theirs =
        shell("minisign -V -q -p " + tree_.path(std::string(c.verify_with) + ".pub") + " -m " +
              file + " -x " + sig_path) == 0;
    const MinisignKey pub = key(c.verify_with);
    auto parsed = parse_minisign_signature(sig);
    bool ours_data = false;
    bool ours_file = false;
    // A signature that does not parse counts as refused: both verdicts stay false, to be compared
    // with the tool's.
    if (parsed) {
      ours_data = bool(verify_minisign(pub, *parsed, content));
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ours_file = bool(verify_minisign_file(pub, *parsed, fd));
      ::close(fd);
    }
    // Checks the table against the tool first, so a wrong expectation is not mistaken for a fault
    // in the verifier.
    EXPECT_EQ(theirs, c.good);
    EXPECT_EQ(ours_data, theirs);
    EXPECT_EQ(ours_file, theirs);
  }
}

TEST_F(MinisignTest, ErrorsNameTheCause) {
  const std::string file = tree_.path("package");
  spit(file, "contents");
  const auto sig = parse_minisign_signature(slurp(sign(file, "a", false)));
  ASSERT_TRUE(sig);
  // Signed with "a" but checked with "b": the message has to name the id of the key that really
  // signed.
  auto other = verify_minisign(key("b"), *sig, "contents");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("another key (" + minisign_key_id_text(key("a").id)),
            std::string::npos)
      << other.error();
  auto altered = *sig;
  // Changes the parsed comment only. The package signature still matches, so the failure must come
  // from the global signature.
  altered.trusted_comment += "!";
  auto comment = verify_minisign(key("a"), altered, "contents");
  ASSERT_FALSE(comment);
  EXPECT_NE(comment.error().find("trusted comment"), std::string::npos) << comment.error();
}

TEST_F(MinisignTest, PublicKeyFormsAgree) {
  const std::string text = slurp(tree_.path("a.pub"));
  // The comment line names the id minisign printed.
  const MinisignKey k = key("a");
  EXPECT_NE(text.find(minisign_key_id_text(k.id)), std::string::npos) << text;
  std::string base64;
  {
    const std::string out = tree_.path("a.pub.b64");
    // Calls std::system directly because shell() would redirect the output to /dev/null. -w0
    // prevents line breaks, which the decoder does not accept.
    ASSERT_EQ(std::system(("base64 -w0 " + tree_.path("a.pub") + " > " + out).c_str()), 0);
    base64 = slurp(out);
  }
  // With a 16-digit id the file has 113 bytes, 56 in the comment line and 57 in the key line,
  // newlines included. That makes 38 groups of 4 characters.
  EXPECT_EQ(base64.size(), 152u);
  auto decoded = decode_minisign_public_key(base64);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->id, k.id);
  EXPECT_EQ(decoded->key, k.key);
  // 100 characters are 25 complete groups, so the outer base64 decodes to 75 bytes. The key line
  // inside is cut short, and that is what fails.
  EXPECT_FALSE(decode_minisign_public_key(base64.substr(0, 100)));
  EXPECT_FALSE(parse_minisign_public_key(text.substr(text.find('\n') + 1)));  // no comment line
}

}  // namespace
}  // namespace brumlet
