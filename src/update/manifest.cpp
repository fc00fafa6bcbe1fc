/*
 * Reads the update manifest and decides whether it offers this platform something newer.
 * read_update_manifest checks the top-level fields, compares versions, and only then looks at the
 * platform's entry, filling one UpdateOffer on the way and returning it after the last check. A
 * failure means unusable input, while nullopt means that there is nothing to install.
 */
#include "src/update/manifest.h"

#include <sys/utsname.h>

#include "kit/json.h"
#include "src/update/version.h"

namespace brumlet {

std::string current_platform() {
  utsname name{};
  // This name goes through the same lookup as a real one, so it yields no offer unless the
  // manifest lists it.
  if (::uname(&name) != 0) return "linux-unknown";
  return std::string("linux-") + name.machine;
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text,
                                                        std::string_view running,
                                                        std::string_view platform) {
  const auto bad = [](const std::string& why) {
    return fail("The update manifest is not valid: " + why + ".");
  };
  auto parsed = parse_strict_json(text);
  if (!parsed) return bad(parsed.error());
  // Unknown members are skipped, so the site can add some without breaking
  // copies already out there.
  auto top =
      RecordReader::open(*parsed, "manifest", {"version", "notes", "platforms"}, UnknownKeys::Skip);
  if (!top) return bad(top.error());
  UpdateOffer offer;
  if (auto r = top->required_into("version", read_text, offer.version); !r) return bad(r.error());
  if (auto r = top->or_empty("notes", read_text); r) {
    offer.notes = std::move(*r);
  } else {
    return bad(r.error());
  }
  const ordered_json* platforms = top->find("platforms");
  if (platforms == nullptr) return bad(top->missing_text("platforms"));
  if (!platforms->is_object()) return bad(invalid_type_text(*platforms, "a map"));

  auto offered = parse_version(offer.version);
  if (!offered) return bad(offered.error());
  auto current = parse_version(running);
  // Not reported through bad(), since the manifest is not at fault here.
  if (!current) return fail("The running version is not a semantic version.");
  // An equal or older version is no offer, so 0.1.28 is never replaced by 0.1.28 or 0.1.27.
  // Returning here also means that a malformed platform entry goes unreported while no update is
  // due.
  if (compare_versions(*offered, *current) <= 0) return std::nullopt;

  const auto entry = platforms->find(std::string(platform));
  // A release without a package for this platform is valid, so this is not an error.
  if (entry == platforms->end()) return std::nullopt;
  auto fields = RecordReader::open(*entry, "platform", {"url", "signature"}, UnknownKeys::Skip);
  if (!fields) return bad(fields.error());
  if (auto r = fields->required_into("url", read_text, offer.url); !r) return bad(r.error());
  if (auto r = fields->required_into("signature", read_text, offer.signature); !r) {
    return bad(r.error());
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is
  // case-sensitive.
  if (offer.url.rfind("https://", 0) != 0) return bad("the package address is not https");
  return std::optional(std::move(offer));
}

}  // namespace brumlet
