/*
 * Exercises the startup-item engine and the applications stub against real files in temporary
 * trees. The same few bytes are followed upward: one entry read to a name and command, one folder
 * listed, several locations merged and sorted, and finally an entry moved by its listed id. The
 * job functions take their user folder from HOME, so those tests point HOME into their tree first.
 * HOME belongs to the whole process, so such tests must not share a process in parallel. Checks
 * that depend on permissions or on the absence of a home run through run_unprivileged and bring
 * their result back as one string.
 */
#include "engine/startup.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/applications.h"
#include "kit/text.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using ::testing::ElementsAre;
using testing::Fifo;
using testing::Symlink;
using testing::TempTree;

// Points HOME at a fixture for one test and puts it back afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The value is copied by setenv, so a
  // temporary's c_str() is enough, but the name is kept as a bare pointer and must outlive the
  // object; the callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may not survive
    // the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects for the same variable have to end in reverse order of creation, as scopes do by
  // themselves, or an inner value would be put back last.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which the destructor restores by unsetting it; a
  // variable set to "" comes back as "".
  std::optional<std::string> old_;
};

// A file that cannot be opened gives "", so comparing the result with non-empty text also proves
// that the file exists.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes to a fresh tree under the given name and reads them back as one entry. The
// extension is what follows the last dot, lower-cased: "AGENT.PLIST" is read as "plist" while its
// file name keeps its capitals. The name needs a dot; without one the whole name would be taken as
// the extension.
std::pair<std::string, std::string> entry(const std::string& name, const std::string& bytes) {
  TempTree tree{{name, Content{bytes}}};
  const size_t dot = name.rfind('.');
  return read_startup_entry(tree.path(name), lower_full(name.substr(dot + 1)), name);
}

// ---- desktop files ----

struct DesktopCase {
  const char* what;
  std::string text;
  // "foo.desktop" here means that no usable Name was found and the file name stands in for it.
  std::string name;
  std::string command;
};

class DesktopEntry : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopEntry, ReadsNameAndExec) {
  const auto& c = GetParam();
  EXPECT_EQ(entry("foo.desktop", c.text), std::make_pair(c.name, c.command)) << c.what;
}

// The cases are named by index, since test names may hold only letters, digits and underscores and
// the `what` texts have spaces and commas. They pin down that blank values are skipped until a
// non-empty one comes, that no group header is needed, and that one invalid byte, even in a
// comment line, discards the whole file and not just its line.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopEntry,
    ::testing::Values(
        DesktopCase{"plain", "[Desktop Entry]\nName=Foo\nExec=foo --start\n", "Foo", "foo --start"},
        DesktopCase{"empty Name, then Name", "Name=\nName=  \nName=Foo\nExec=x\n", "Foo", "x"},
        DesktopCase{"only localised names", "Name[de]=Fu\nName[fr]=Fou\n", "foo.desktop", ""},
        DesktopCase{"carriage returns", "Name=Foo\r\nExec=foo\r\n", "Foo", "foo"},
        DesktopCase{"Exec as written, trimmed", "Exec=\t env A=1 foo %U \"a b\" \nName=N", "N",
                    "env A=1 foo %U \"a b\""},
        DesktopCase{"other groups count too", "[A]\nX=1\n[B]\nName=Late\n", "Late", ""},
        DesktopCase{"not in the first column, wrong case", " Name=X\nname=Y\nEXEC=z\n",
                    "foo.desktop", ""},
        DesktopCase{"first non-empty wins", "Name=One\nName=Two\nExec=a\nExec=b", "One", "a"},
        DesktopCase{"invalid UTF-8 anywhere", "Name=Foo\nExec=foo\n#\xff\n", "foo.desktop", ""},
        DesktopCase{"empty file", "", "foo.desktop", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DesktopEntryFile, MissingLargeOrOddFilesFallBack) {
  std::string big = "Name=Big\nExec=big\n";
  // The padding makes one long comment line and brings the file to 1048577 bytes, one more than
  // the limit. Name and Exec sit at the very start, so the fallback shows that an oversized file
  // is dropped whole and not read up to the limit.
  big.resize((1 << 20) + 1, '#');
  TempTree tree{{"big.desktop", Content{big}}, {"fifo.desktop", Fifo{}}};
  const auto read = [&](const std::string& name) {
    return read_startup_entry(tree.path(name), "desktop", name);
  };
  EXPECT_EQ(read("big.desktop"), std::make_pair(std::string("big.desktop"), std::string()));
  // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a reader
  // that did not rule out such files would hang this test.
  EXPECT_EQ(read("fifo.desktop"), std::make_pair(std::string("fifo.desktop"), std::string()));
  EXPECT_EQ(read("gone.desktop"), std::make_pair(std::string("gone.desktop"), std::string()));

  // Exactly 1048576 bytes are still accepted, so the limit is inclusive.
  big.resize(1 << 20);
  EXPECT_EQ(entry("limit.desktop", big), std::make_pair(std::string("Big"), std::string("big")));
}

TEST(DesktopEntryFile, UnreadableFileFallsBackToItsName) {
  TempTree tree{{"secret.desktop", Content{"Name=Secret\n"}}};
  tree.chmod("secret.desktop", 0000);
  // Mode 0000 does not stop root from reading, so the read has to happen without privileges to
  // fail. The pair is joined with "|" to travel as one string; nothing after the bar means an
  // empty command.
  auto answer = testing::run_unprivileged([&] {
    auto [name, command] =
        read_startup_entry(tree.path("secret.desktop"), "desktop", "secret.desktop");
    return name + "|" + command;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "secret.desktop|");
}

// ---- property lists ----

struct PlistDeleter {
  // plist_free releases a node with all its children, so only the root of a tree may be held in a
  // Plist; wrapping a child as well would free it twice.
  void operator()(void* p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

enum class PlistForm { Xml, Binary };

// Writes the tree in the wanted form and leaves the tree with the caller. The bytes are copied
// with their explicit length, since the binary form contains NULs, and the library's buffer then
// goes back through the free function that matches its writer.
std::string serialise(plist_t root, PlistForm form) {
  char* data = nullptr;
  uint32_t length = 0;
  if (form == PlistForm::Xml) {
    plist_to_xml(root, &data, &length);
  } else {
    plist_to_bin(root, &data, &length);
  }
  std::string out(data, length);
  if (form == PlistForm::Xml) {
    plist_to_xml_free(data);
  } else {
    plist_to_bin_free(data);
  }
  return out;
}

// The array takes over the elements, so they must not be freed or put into a second container.
// Despite the name any kind of node may be passed, and the tests mix numbers and booleans in.
plist_t text_array(std::initializer_list<plist_t> elements) {
  plist_t array = plist_new_array();
  for (plist_t e : elements)
    plist_array_append_item(array, e);
  return array;
}

struct PlistCase {
  const char* what;
  // A function and not a finished tree, so that each run builds its own and can free it. Every
  // case is used twice, once per form.
  std::function<plist_t()> build;
  std::string name;
  std::string command;
};

// The dictionary owns the values from here on, just as the array above owns its elements.
plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t d = plist_new_dict();
  for (const auto& [key, value] : items)
    plist_dict_set_item(d, key, value);
  return d;
}

const PlistCase kPlistCases[] = {
    {"arguments of mixed kinds",
     [] {
       // The string arguments are joined by a space and the number and the boolean are left out,
       // giving "/bin/agent --quiet". Program is ignored because an arguments array is there.
       return dict(
           {{"Label", plist_new_string("com.example.agent")},
            {"ProgramArguments", text_array({plist_new_string("/bin/agent"), plist_new_uint(7),
                                             plist_new_bool(1), plist_new_string("--quiet")})},
            {"Program", plist_new_string("/bin/other")}});
     },
     "com.example.agent", "/bin/agent --quiet"},
    {"empty arguments hide Program",
     [] {
       // It is the presence of the array that counts, not its content: an empty one gives an empty
       // command and Program is not consulted.
       return dict(
           {{"ProgramArguments", text_array({})}, {"Program", plist_new_string("/bin/agent")}});
     },
     "agent.plist", ""},
    {"Program when the arguments are no array",
     [] {
       // A value of the wrong type is treated as absent. The string under ProgramArguments lets
       // Program through, and the numeric Label falls back to the file name.
       return dict({{"ProgramArguments", plist_new_string("/bin/not-an-array")},
                    {"Program", plist_new_string("/bin/agent")},
                    {"Label", plist_new_uint(3)}});
     },
     "agent.plist", "/bin/agent"},
    {"empty label",
     [] {
       // An empty Label is taken as it is, unlike an empty Name in a desktop file, which is passed
       // over.
       return dict({{"Label", plist_new_string("")}});
     },
     "", ""},
    {"keys are exact",
     [] {
       return dict({{"label", plist_new_string("x")}, {"program", plist_new_string("y")}});
     },
     "agent.plist", ""},
    {"root is an array", [] { return text_array({plist_new_string("Label")}); }, "agent.plist", ""},
};

// The parameter is an index into kPlistCases combined with a form, so six cases make twelve runs
// and a new row in the table is picked up through std::size.
class PlistEntry : public ::testing::TestWithParam<std::tuple<size_t, PlistForm>> {};

TEST_P(PlistEntry, ReadsLabelAndCommand) {
  const auto& [index, form] = GetParam();
  const PlistCase& c = kPlistCases[index];
  const Plist root(c.build());
  EXPECT_EQ(entry("agent.plist", serialise(root.get(), form)), std::make_pair(c.name, c.command))
      << c.what << (form == PlistForm::Xml ? " (XML)" : " (binary)");
}

INSTANTIATE_TEST_SUITE_P(Table, PlistEntry,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kPlistCases)),
                                            ::testing::Values(PlistForm::Xml, PlistForm::Binary)));

TEST(PlistEntryFile, GarbageGivesTheFileName) {
  const Plist root(dict({{"Label", plist_new_string("Agent")}}));
  const std::string binary = serialise(root.get(), PlistForm::Binary);
  const std::string xml = serialise(root.get(), PlistForm::Xml);
  // The name keeps the capitals of the file although the extension is matched in lower case.
  const std::pair<std::string, std::string> fallback{"AGENT.PLIST", ""};
  // The inputs break at different depths: no known format, a header with nothing behind it, a
  // binary list whose 32-byte trailer has lost its last 12 bytes, XML that stops halfway, and raw
  // bytes. The last one has an explicit length because its leading NUL would otherwise end it at
  // once.
  for (const std::string& bytes : {std::string("not a property list"), std::string("bplist00"),
                                   binary.substr(0, binary.size() - 12),
                                   xml.substr(0, xml.size() / 2), std::string("\0\xff\x01", 3)}) {
    EXPECT_EQ(entry("AGENT.PLIST", bytes), fallback) << ::testing::PrintToString(bytes);
  }
}

TEST(PlistEntryFile, RawBytesInABinaryStringBecomeReplacementCharacters) {
  const Plist root(dict({{"Label", plist_new_string("ab\x01\x02")}}));
  std::string binary = serialise(root.get(), PlistForm::Binary);
  // The two control characters are placeholders that are easy to find in the output. Overwriting
  // them in place keeps the length, so the offsets stored in the list remain right.
  const size_t at = binary.find("ab\x01\x02");
  ASSERT_NE(at, std::string::npos);
  binary[at + 2] = '\xff';
  binary[at + 3] = '\xfe';
  // Each invalid byte turns into its own U+FFFD, three bytes in UTF-8, so two bad bytes give six.
  EXPECT_EQ(entry("agent.plist", binary).first, "ab\xef\xbf\xbd\xef\xbf\xbd");
}

// Fills from the last byte backwards: 258 in a width of 2 first writes 0x02 at index 1, then 0x01
// at index 0. Higher bytes that do not fit the width are dropped silently, so the callers must
// choose a wide enough one.
std::string big_endian(uint64_t value, size_t width) {
  std::string out(width, '\0');
  for (size_t i = width; i-- > 0; value >>= 8)
    out[i] = static_cast<char>(value & 0xFF);
  return out;
}

// A binary list written by hand, since libplist's writer cannot make the
// shapes that matter: {Label: label, X: object 4}, then `tail` from object 4
// on, references and offsets `width` bytes wide.
std::string labelled_binary_plist(const std::string& label, const std::vector<std::string>& tail,
                                  size_t width) {
  const auto ref = [&](uint64_t id) { return big_endian(id, width); };
  // A marker byte holds the type in its high half and the count in its low half: 0xD2 is a
  // dictionary of two, followed by both key references (1 and 3) and then both value references (2
  // and 4). The label's length goes into the low half too, so a label may have at most 14 bytes,
  // 15 being the mark for a longer count.
  std::vector<std::string> objects = {
      "\xD2" + ref(1) + ref(3) + ref(2) + ref(4), "\x55Label",
      std::string(1, static_cast<char>(0x50 | label.size())) + label, "\x51X"};
  objects.insert(objects.end(), tail.begin(), tail.end());
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    // The offset is taken before the object is appended, so it points at the object's marker.
    // Object 0 lies at 8, right after the header; with a width of 1 it is 5 bytes long and object
    // 1 lies at 13. Every offset has to fit in `width` bytes.
    offsets += big_endian(out.size(), width);
    out += object;
  }
  const uint64_t table = out.size();
  out += offsets;
  // The trailer is 32 bytes: six zeros, the offset width, the reference width, then the object
  // count, the root's index (0) and the position of the offset table as 8-byte numbers.
  out += std::string(6, '\0') + static_cast<char>(width) + static_cast<char>(width);
  return out + big_endian(objects.size(), 8) + big_endian(0, 8) + big_endian(table, 8);
}

// Each level an array holding `fan_out` references to the next level.
std::vector<std::string> levels(size_t count, size_t fan_out, size_t width) {
  // The result is meant as the tail of labelled_binary_plist, where its first element becomes
  // object 4. Element i is therefore object 4 + i and refers to 5 + i. The last of the `count`
  // levels is an empty array that ends the chain. With a fan-out of 2, 4 levels expand to 1 + 2 +
  // 4 + 8 = 15 arrays and 20 levels to 2^20 - 1. The fan-out shares a byte with the marker and
  // must stay below 15.
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < count; ++i) {
    std::string array(1, static_cast<char>(0xA0 | fan_out));
    for (size_t j = 0; j < fan_out; ++j)
      array += big_endian(5 + i, width);
    out.push_back(array);
  }
  out.push_back("\xA0");
  return out;
}

TEST(PlistEntryFile, ListsThatWouldExpandBeyondReasonAreNotParsed) {
  // Shared references are fine while the expanded list stays small.
  EXPECT_EQ(entry("a.plist", labelled_binary_plist("Shared", levels(4, 2, 1), 1)).first, "Shared");
  // 20 levels of two references to one child expand to 2^20 copies; each
  // further level doubles the parser's time and memory.
  EXPECT_EQ(entry("b.plist", labelled_binary_plist("Wide", levels(20, 2, 1), 1)).first, "b.plist");
  // A chain this deep, just under the size limit, overflows the parser's stack.
  const std::string deep = labelled_binary_plist("Deep", levels(110000, 1, 4), 4);
  // Each level costs 5 bytes for its array and 4 for its offset, so 110000 levels take about
  // 990000 of the 1048576 bytes allowed. This check makes sure that the depth, and not the size
  // limit, is what gets the list refused below.
  ASSERT_LT(deep.size(), size_t{1} << 20);
  EXPECT_EQ(entry("c.plist", deep).first, "c.plist");
}

TEST(ShortcutEntry, NameIsTheStemAndCommandThePath) {
  TempTree tree;
  for (const std::string name : {"My App.lnk", "site.v2.url"}) {
    // The tree is empty, so neither file exists: the answer for these extensions comes from the
    // name and the path alone. The stem ends at the last dot, so "site.v2.url" gives "site.v2".
    const std::string path = tree.path(name);
    const std::string stem = name.substr(0, name.rfind('.'));
    EXPECT_EQ(read_startup_entry(path, name.substr(name.rfind('.') + 1), name),
              std::make_pair(stem, path));
  }
}

// ---- folders and the collected list ----

std::vector<std::string> names(const std::vector<StartupItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.name);
  return out;
}

TEST(StartupFolder, ListsReadableEntryFilesOnly) {
  // Of the thirteen things in "f" five are entries. Links count by what they lead to, so the one
  // to a file is listed while the dangling one and the one to a folder are not. Names that start
  // with a dot, other extensions, folders and the FIFO are left out. Content does not matter: the
  // broken list and the empty shortcut still appear.
  TempTree tree{{"outside/real.desktop", Content{"Name=Linked\nExec=linked\n"}},
                {"f/a.desktop", Content{"Name=A\nExec=a\n"}},
                {"f/UPPER.DESKTOP", Content{"Name=Upper\n"}},
                {"f/agent.Plist", Content{"not a plist"}},
                {"f/Tool.LNK", Content{""}},
                {"f/link.desktop", Symlink{"../outside/real.desktop"}},
                {"f/dangling.desktop", Symlink{"../outside/missing.desktop"}},
                {"f/.hidden.desktop", Content{"Name=Hidden\n"}},
                {"f/.desktop", Content{"Name=Dot\n"}},
                {"f/notes.txt", Content{"Name=Notes\n"}},
                {"f/desktop", Content{"Name=NoDot\n"}},
                {"f/folder.desktop/inner.desktop", Content{"Name=Inner\n"}},
                {"f/pipe.desktop", Fifo{}},
                {"f/dirlink.desktop", Symlink{"folder.desktop"}}};
  auto items = read_startup_folder(tree.path("f"), "Label", true, false);
  // A folder is read in no particular order, so the items are sorted here for the comparison. The
  // order is by bytes, which puts "agent.Plist" after all the capitals.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_THAT(names(items), ElementsAre("A", "Linked", "Tool", "Upper", "agent.Plist"));
  const auto& linked = items[1];
  // Name and command come from the link's target, but id and path stay those of the link, so that
  // a later switch moves the link.
  EXPECT_EQ(linked, (StartupItem{tree.path("f/link.desktop"), "Linked", tree.path("f/link.desktop"),
                                 "Label", "linked", false, true}));
  EXPECT_EQ(items[2].command, tree.path("f/Tool.LNK"));

  // A folder that does not exist and a path that is a file both give an empty list instead of an
  // error.
  EXPECT_TRUE(read_startup_folder(tree.path("missing"), "L", false, true).empty());
  EXPECT_TRUE(read_startup_folder(tree.path("f/a.desktop"), "L", false, true).empty());
}

TEST(StartupFolder, NonUtf8FileNamesBecomeText) {
  TempTree tree{{"f/caf\xe9.desktop", Content{"Exec=x\n"}}};
  const auto items = read_startup_folder(tree.path("f"), "L", false, true);
  ASSERT_EQ(items.size(), 1u);
  // The file has no Name, so its own name stands in, with the byte 0xE9 replaced by U+FFFD. The id
  // is changed in the same way and no longer spells the path on disk, which is why switching has
  // to look such names up.
  EXPECT_EQ(items[0].name, "caf\xef\xbf\xbd.desktop");
  EXPECT_EQ(items[0].id, tree.path("f/caf\xef\xbf\xbd.desktop"));
}

TEST(CollectStartupItems, SortsByLowerCasedNameStably) {
  // The three spellings of "same" compare equal in lower case and keep the order in which they
  // were collected: the user folder, its disabled folder, then the system folder. By plain bytes
  // "Beta" would come before "alpha". Deeper folders are not entered, and the disabled subfolder
  // of a system location is not read.
  TempTree tree{{"user/zeta.desktop", Content{"Name=alpha\n"}},
                {"user/a.desktop", Content{"Name=Beta\n"}},
                {"user/same1.desktop", Content{"Name=same\n"}},
                {"user/.brumlet-disabled/off.desktop", Content{"Name=SAME\n"}},
                {"user/.brumlet-disabled/deeper/x.desktop", Content{"Name=Deeper\n"}},
                {"system/b.desktop", Content{"Name=Same\nExec=sys\n"}},
                {"system/.brumlet-disabled/s.desktop", Content{"Name=Never\n"}}};
  const auto list = collect_startup_items(
      {{tree.path("user"), "Autostart", false}, {tree.path("system"), "System autostart", true}});
  EXPECT_TRUE(list.supported);
  EXPECT_EQ(list.note, "");
  EXPECT_THAT(names(list.items), ElementsAre("alpha", "Beta", "same", "SAME", "Same"));
  EXPECT_EQ(list.items[3], (StartupItem{tree.path("user/.brumlet-disabled/off.desktop"), "SAME",
                                        tree.path("user/.brumlet-disabled/off.desktop"),
                                        "Autostart", "", false, false}));
  EXPECT_EQ(list.items[4].source, "System autostart");
  EXPECT_TRUE(list.items[4].is_protected);
  EXPECT_TRUE(list.items[4].enabled);
}

TEST(CollectStartupItems, DisabledFolderAloneAndNothingAtAll) {
  TempTree tree{{"user/.brumlet-disabled/off.desktop", Content{"Name=Off\n"}}, {"empty", Dir{}}};
  const auto list = collect_startup_items({{tree.path("user"), "Autostart", false}});
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_FALSE(list.items[0].enabled);
  EXPECT_EQ(list.items[0].source, "Autostart");

  // The folder exists but holds no entries, and `supported` is still false, so the flag does not
  // tell whether a location was found.
  const auto none = collect_startup_items({{tree.path("empty"), "Autostart", false}});
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(none.supported);
  EXPECT_EQ(to_json(none).dump(), R"({"items":[],"supported":false,"note":""})");
}

TEST(StartupList, SerialisesKeysInOrder) {
  StartupList list{
      {{"/a/x.desktop", "X", "/a/x.desktop", "Autostart", "x %U", false, false}}, true, ""};
  // The text is compared and not the parsed value, because only the text shows the order of the
  // keys. The field is_protected is written as "protected".
  EXPECT_EQ(to_json(list).dump(),
            R"({"items":[{"id":"/a/x.desktop","name":"X","path":"/a/x.desktop",)"
            R"("source":"Autostart","command":"x %U","enabled":false,"protected":false}],)"
            R"("supported":true,"note":""})");
}

TEST(AutostartLocations, UserFolderFromHomeOnlyAndOnlyWhenItExists) {
  // The system folder is not part of the fixture and may or may not exist on the machine, so the
  // expectation is built from what is there.
  const bool system_exists = [] {
    struct stat st {};
    return ::stat("/etc/xdg/autostart", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  std::vector<AutostartLocation> system;
  if (system_exists) system.push_back({"/etc/xdg/autostart", "System autostart", true});

  TempTree tree{{"home/.config/autostart", Dir{}},
                {"xdg/autostart", Dir{}},
                {"linked/.config/autostart", Symlink{"../../home/.config/autostart"}},
                {"bare", Dir{}}};
  // This folder has an "autostart" of its own, which must not turn up: the user location is
  // derived from HOME and this variable is not followed.
  const ScopedEnv xdg("XDG_CONFIG_HOME", tree.path("xdg").c_str());
  for (const char* home : {"home", "linked"}) {
    const ScopedEnv env("HOME", tree.path(home).c_str());
    auto expected = system;
    // The path is given as HOME spells it, even where the last part is a link, and the user
    // location precedes the system one.
    expected.insert(expected.begin(), {tree.path(home) + "/.config/autostart", "Autostart", false});
    EXPECT_EQ(autostart_locations(), expected) << home;
  }
  const ScopedEnv env("HOME", tree.path("bare").c_str());
  EXPECT_EQ(autostart_locations(), system);
}

TEST(AutostartLocations, NoHomeFolderMeansNoUserLocation) {
  TempTree tree{{".config/autostart/a.desktop", Content{"Name=A\n"}}};
  const ScopedEnv env("HOME", nullptr);
  // Unsetting HOME is not enough when the home can also be found through the user database, so
  // this runs as an identity without an entry there. The working folder is the tree's root, where
  // ".config/autostart" exists: an absent home treated as an empty prefix would find it and switch
  // the entry.
  auto answer = testing::run_unprivileged(
      [&] {
        if (::chdir(tree.root().c_str()) != 0) return std::string("chdir failed");
        std::string out;
        for (const auto& l : autostart_locations())
          out += l.path + ";";
        auto switched = set_startup_enabled_job(".config/autostart/a.desktop", false);
        return out + "|" + (switched ? std::string("ok") : engine_error_display(switched.error()));
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_THAT(*answer, ::testing::Not(::testing::HasSubstr(".config/autostart;")));
  // Only the end is compared, since the machine's system location may stand before the bar.
  EXPECT_THAT(*answer,
              ::testing::EndsWith("|path outside allowed scope: .config/autostart/a.desktop"));
  EXPECT_TRUE(tree.exists(".config/autostart/a.desktop"));
}

// ---- switching ----

class Switching : public ::testing::Test {
 protected:
  // Each decoy is a real file that a looser check would accept: "autostart2" shares the prefix,
  // "sub" lies one level too deep, and "linked" leads out of the location although its path looks
  // as if it lay within.
  Switching()
      : tree_({{".config/autostart/a.desktop", Content{"Name=A\n"}},
               {".config/autostart2/a.desktop", Content{"x"}},
               {".config/autostart/sub/a.desktop", Content{"x"}},
               {"elsewhere/a.desktop", Content{"x"}},
               {".config/autostart/linked", Symlink{"../../elsewhere"}}}),
        home_("HOME", tree_.root().c_str()) {}

  std::string at(const std::string& relative) const {
    return tree_.path(".config/autostart/" + relative);
  }
  // Switches either way, as `enabled` says, and returns "ok" or the error's display text, so one
  // comparison covers both outcomes.
  std::string on(const std::string& relative, bool enabled) {
    auto outcome = set_startup_enabled_job(at(relative), enabled);
    return outcome ? "ok" : engine_error_display(outcome.error());
  }

  // The order of these two matters. The tree has to exist before HOME can point at it, and on the
  // way out HOME is restored before the tree is removed.
  TempTree tree_;
  ScopedEnv home_;
};

TEST_F(Switching, FenceRefusesAnythingButDirectChildren) {
  const std::string autostart = tree_.path(".config/autostart");
  const std::vector<std::string> refused = {
      "/etc/xdg/autostart/xdg-user-dirs.desktop",
      tree_.path("elsewhere/a.desktop"),
      autostart,
      autostart + "/",
      autostart + "/../autostart/a.desktop",
      tree_.path(".config/autostart2/a.desktop"),
      autostart + "/linked/a.desktop",
      autostart + "/sub/a.desktop",
      autostart + "/.brumlet-disabled/sub/a.desktop",
      ".config/autostart/a.desktop",
      "",
      // Cut at the NUL by the system calls, these used to switch a.desktop.
      autostart + "/a.desktop" + '\0' + "x",
      autostart + "/.brumlet-disabled/a.desktop" + '\0' + "x",
  };
  const auto before = tree_.list();
  for (const auto& path : refused) {
    // Both directions are tried because an entry already in the wanted state is answered without a
    // move, and a path outside the fence must be refused even then.
    for (const bool enabled : {false, true}) {
      auto outcome = set_startup_enabled_job(path, enabled);
      ASSERT_FALSE(outcome.ok()) << path;
      EXPECT_EQ(outcome.error(), EngineError::outside_scope(path));
    }
  }
  // The listing would also reveal a disabled folder created on the way to a refusal.
  EXPECT_EQ(tree_.list(), before);
}

TEST_F(Switching, DisabledFolderThatIsNoRealFolderIsRefused) {
  // The link leads to a folder that already has an a.desktop. Following it would overwrite that
  // file when switching off and move it in when switching on, which the "x" read back below rules
  // out.
  for (const auto& what :
       {testing::TreeEntry(".config/autostart/.brumlet-disabled", Symlink{"../../elsewhere"}),
        testing::TreeEntry(".config/autostart/.brumlet-disabled", uint64_t{3})}) {
    tree_.add(what);
    EXPECT_EQ(on("a.desktop", false), "path outside allowed scope: " + at("a.desktop"));
    EXPECT_EQ(on(".brumlet-disabled/a.desktop", true),
              "path outside allowed scope: " + at(".brumlet-disabled/a.desktop"));
    EXPECT_TRUE(tree_.exists(".config/autostart/a.desktop"));
    EXPECT_EQ(read_all(tree_.path("elsewhere/a.desktop")), "x");
    // Removes the link itself and not its target, which frees the name for the next round.
    ASSERT_EQ(::unlink(at(".brumlet-disabled").c_str()), 0);
  }
}

TEST_F(Switching, OffThenOnWithTheSameId) {
  const auto before = tree_.list();
  // Untidy spellings of the id are still direct children.
  EXPECT_EQ(set_startup_enabled_job(tree_.root() + "//.config/./autostart/a.desktop", false).ok(),
            true);
  EXPECT_FALSE(tree_.exists(".config/autostart/a.desktop"));
  EXPECT_EQ(read_all(at(".brumlet-disabled/a.desktop")), "Name=A\n");

  // The id still names the enabled place although the file now lies in the disabled folder. The
  // entry is looked for in both places, so a page can keep using the id it was first given; the
  // next switches show the same with the id of the disabled place.
  EXPECT_EQ(on("a.desktop", true), "ok");
  EXPECT_TRUE(tree_.exists(".config/autostart/a.desktop"));
  EXPECT_FALSE(tree_.exists(".config/autostart/.brumlet-disabled/a.desktop"));

  EXPECT_EQ(on(".brumlet-disabled/a.desktop", false), "ok");
  EXPECT_TRUE(tree_.exists(".config/autostart/.brumlet-disabled/a.desktop"));
  EXPECT_EQ(on(".brumlet-disabled/a.desktop", true), "ok");
  EXPECT_TRUE(tree_.exists(".config/autostart/a.desktop"));

  auto after = tree_.list();
  std::erase(after, ".config/autostart/.brumlet-disabled/");  // made once, left in place
  EXPECT_EQ(after, before);
}

TEST_F(Switching, AlreadyInTheWantedStateMovesNothing) {
  tree_.add({".config/autostart/.brumlet-disabled/off.desktop", Content{"off"}});
  const auto before = tree_.list();
  EXPECT_EQ(on("a.desktop", true), "ok");
  EXPECT_EQ(on(".brumlet-disabled/off.desktop", false), "ok");
  EXPECT_EQ(tree_.list(), before);
}

TEST_F(Switching, MissingEntryIsAnIoError) {
  for (const bool enabled : {false, true}) {
    // The entry is in neither place, so both directions fail alike, whichever of the two places
    // the id names.
    EXPECT_EQ(on("gone.desktop", enabled), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(on(".brumlet-disabled/gone.desktop", enabled),
              "io error: No such file or directory (os error 2)");
  }
  // The disabled folder is created only once there is something to move into it.
  EXPECT_FALSE(tree_.exists(".config/autostart/.brumlet-disabled"));
}

TEST_F(Switching, ReplacesAFileAtTheTargetButNotAFolder) {
  tree_.add({".config/autostart/.brumlet-disabled/a.desktop", Content{"older"}});
  EXPECT_EQ(on("a.desktop", false), "ok");
  EXPECT_EQ(read_all(at(".brumlet-disabled/a.desktop")), "Name=A\n");

  // The entry has just been moved away, so its old name is free to become a folder. The switch
  // back then fails, and both the disabled file and the folder's content have to survive.
  tree_.add({".config/autostart/a.desktop/keep", Content{"k"}});
  EXPECT_EQ(on(".brumlet-disabled/a.desktop", true), "io error: Is a directory (os error 21)");
  EXPECT_TRUE(tree_.exists(".config/autostart/.brumlet-disabled/a.desktop"));
  EXPECT_TRUE(tree_.exists(".config/autostart/a.desktop/keep"));
}

TEST_F(Switching, MovesALinkedEntryAsTheLinkItself) {
  tree_.add({".config/autostart/l.desktop", Symlink{"../../elsewhere/a.desktop"}});
  EXPECT_EQ(on("l.desktop", false), "ok");
  char target[256] = {};
  // readlink does not terminate what it writes. The buffer starts zeroed and its last byte is held
  // back, so the result is a proper string.
  ASSERT_GT(::readlink(at(".brumlet-disabled/l.desktop").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../elsewhere/a.desktop");
  EXPECT_TRUE(tree_.exists("elsewhere/a.desktop"));
}

// A linked autostart folder used to fail every switch with ELOOP.
TEST(SwitchingInALinkedLocation, OffAndOnFollowTheLocationLinkOnly) {
  TempTree tree{{"dotfiles/autostart/a.desktop", Content{"Name=A\n"}},
                {"home/.config/autostart", Symlink{"../../dotfiles/autostart"}},
                {"elsewhere/b.desktop", Content{"x"}}};
  const ScopedEnv env("HOME", tree.path("home").c_str());
  const std::string autostart = tree.path("home/.config/autostart");
  ASSERT_TRUE(set_startup_enabled_job(autostart + "/a.desktop", false).ok());
  EXPECT_TRUE(tree.exists("dotfiles/autostart/.brumlet-disabled/a.desktop"));
  EXPECT_FALSE(tree.exists("dotfiles/autostart/a.desktop"));
  ASSERT_TRUE(set_startup_enabled_job(autostart + "/.brumlet-disabled/a.desktop", true).ok());
  EXPECT_TRUE(tree.exists("dotfiles/autostart/a.desktop"));

  // The disabled folder inside it is still never followed.
  ASSERT_EQ(::rmdir(tree.path("dotfiles/autostart/.brumlet-disabled").c_str()), 0);
  tree.add({"dotfiles/autostart/.brumlet-disabled", Symlink{"../../elsewhere"}});
  auto refused = set_startup_enabled_job(autostart + "/a.desktop", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EngineError::outside_scope(autostart + "/a.desktop"));
  EXPECT_TRUE(tree.exists("dotfiles/autostart/a.desktop"));
  EXPECT_FALSE(tree.exists("elsewhere/a.desktop"));
}

// Ids are lossy text: a name that is not UTF-8 is found by listing its
// folder, and one that two entries answer to switches neither. A switch
// that would put an entry beside one that reads the same is refused too:
// it used to move, and from then on neither could be switched back.
TEST(SwitchingByListedId, NamesThatAreNotUtf8) {
  const std::string ok = "ok";
  const std::string ambiguous =
      "io error: two files in the folder have names that read as this one";
  const std::string gone = "io error: No such file or directory (os error 2)";
  struct Case {
    const char* what;
    std::string home;
    std::vector<std::string> files;  // in the autostart folder
    std::string listed;              // the file name as the id gives it
    // The file is deleted after the listing and before the switches, as when the page shows a
    // stale list.
    bool removed_after_listing;
    std::string answer;                      // of each switch, unless `answers` says
    std::string beside_home = {};            // a folder beside the home
    std::vector<std::string> disabled = {};  // in its disabled folder
    // Off and on by the ids of the two places, then by those the page kept.
    std::vector<std::string> answers = {};
    // Names that the switches are expected to use up, taken out of the earlier listing before it
    // is compared.
    std::vector<std::string> gone_after = {};  // below the autostart folder
  };
  // 0xE9 alone is not valid UTF-8, so as text this name reads exactly like the next one, which
  // really contains U+FFFD. The two are different files with one id.
  const std::string latin = "caf\xe9.desktop";
  const std::string literal = "caf\xef\xbf\xbd.desktop";
  // The first two switches would put the entry beside one that reads the same, so they are
  // refused. The last two ask for the state that each place already has, off for the disabled id
  // and on for the enabled one, so they succeed without moving anything.
  const std::vector<std::string> refused_both_ways = {ambiguous, ambiguous, ok, ok};
  const std::vector<Case> cases = {
      {"UTF-8", "home", {"caf\xc3\xa9.desktop"}, "caf\xc3\xa9.desktop", false, ok},
      {"Latin-1", "home", {latin}, literal, false, ok},
      {"home folder not UTF-8", "h\xf6me", {latin}, literal, false, ok},
      {"two bytes that read the same",
       "home",
       {latin, "caf\xe8.desktop"},
       literal,
       false,
       ambiguous},
      {"a literal U+FFFD beside a byte", "home", {literal, latin}, literal, false, ambiguous},
      // Only the entry's own name is looked up: the home's name as the
      // location gives it is no listed text, though a folder beside it
      // reads the same.
      {"home folder with a literal U+FFFD beside one that reads the same",
       "h\xef\xbf\xbd",
       {"a.desktop"},
       "a.desktop",
       false,
       ok,
       "h\xe9"},
      {"and an entry not UTF-8 there", "h\xef\xbf\xbd", {latin}, literal, false, ok, "h\xe9"},
      {"gone since the listing", "home", {latin}, literal, true, gone},
      {"a byte that reads the same in the other folder",
       "home",
       {latin},
       literal,
       false,
       ok,
       "",
       {"caf\xe8.desktop"},
       refused_both_ways},
      {"a literal U+FFFD in the other folder",
       "home",
       {latin},
       literal,
       false,
       ok,
       "",
       {literal},
       refused_both_ways},
      {"a literal U+FFFD beside a byte in the other folder",
       "home",
       {literal},
       literal,
       false,
       ok,
       "",
       {latin},
       refused_both_ways},
      // The same bytes there are the same entry: replaced, as any name is.
      {"the same bytes in the other folder",
       "home",
       {latin},
       literal,
       false,
       ok,
       "",
       {latin},
       {},
       {".brumlet-disabled/" + latin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    if (!c.beside_home.empty()) tree.add({c.beside_home, Dir{}});
    const std::string autostart = tree.path(c.home + "/.config/autostart");
    for (const auto& file : c.files)
      tree.add({c.home + "/.config/autostart/" + file, Content{"Name=" + file + "\n"}});
    for (const auto& file : c.disabled)
      tree.add({c.home + "/.config/autostart/.brumlet-disabled/" + file,
                Content{"Name=" + file + " off\n"}});
    const ScopedEnv env("HOME", tree.path(c.home).c_str());
    const std::string on_id = lossy_text(autostart) + "/" + c.listed;
    const std::string off_id = lossy_text(autostart) + "/.brumlet-disabled/" + c.listed;
    const auto listed = collect_startup_items().items;
    // Confirms that the hand-built id is one the listing really gives, so the switches below use
    // what the page would send.
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](auto& i) { return i.id == on_id; }));
    if (c.removed_after_listing) {
      for (const auto& file : c.files)
        ASSERT_EQ(::unlink((autostart + "/" + file).c_str()), 0);
    }
    auto before = tree.list();
    for (const auto& entry : c.gone_after)
      std::erase(before, c.home + "/.config/autostart/" + entry);
    // Without a list of its own a case expects the same answer from all four switches.
    const auto expected = c.answers.empty() ? std::vector<std::string>(4, c.answer) : c.answers;
    const bool all_ok = expected == std::vector<std::string>(4, ok);

    // Off and on with the ids a fresh listing gives, then with the ids the
    // page kept from before, which name where the entry no longer lies.
    std::vector<std::string> answers;
    // The wanted states run off, on, off, on, so a case where all succeed ends enabled, as it
    // began, and the listings can be compared. The third id names the disabled place while the
    // entry is enabled, and the fourth the reverse.
    for (const auto& [id, enabled] : std::vector<std::pair<std::string, bool>>{
             {on_id, false}, {off_id, true}, {off_id, false}, {on_id, true}}) {
      auto outcome = set_startup_enabled_job(id, enabled);
      answers.push_back(outcome ? ok : engine_error_display(outcome.error()));
      if (all_ok) {
        // files[0] holds the raw bytes, so this also proves that the name on disk is moved
        // unchanged and does not become its lossy text.
        EXPECT_EQ(tree.exists(c.home + "/.config/autostart/" + c.files[0]), enabled);
      }
    }
    EXPECT_EQ(answers, expected);
    auto after = tree.list();
    // The disabled folder itself may have been there or been created by a switch, so it is dropped
    // from both listings; its content is still compared.
    for (auto* list : {&before, &after})
      std::erase(*list, c.home + "/.config/autostart/.brumlet-disabled/");
    EXPECT_EQ(after, before);
    if (!c.removed_after_listing) {
      const std::string& file = c.files[0];
      // Each file contains its own name, and those that began disabled add " off", so a mix-up
      // between two files that read the same shows in the content.
      EXPECT_EQ(read_all(autostart + "/" + file), "Name=" + file + "\n");
    }
    for (const auto& file : c.disabled) {
      const std::string path = autostart + "/.brumlet-disabled/" + file;
      // The file is gone in the case where the same bytes lay in both folders and the first switch
      // replaced it; where it is still there it must be untouched.
      if (tree.exists(c.home + "/.config/autostart/.brumlet-disabled/" + file)) {
        EXPECT_EQ(read_all(path), "Name=" + file + " off\n");
      }
    }
  }
}

TEST_F(Switching, FolderThatCannotBeWrittenIsAnIoError) {
  // Root could write to the folder whatever its mode, so the switch has to run without privileges
  // to be denied. A denied switch must leave the entry in place and no disabled folder behind.
  auto answer = testing::run_unprivileged([&] { return on("a.desktop", false); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "io error: Permission denied (os error 13)");
  EXPECT_TRUE(tree_.exists(".config/autostart/a.desktop"));
  EXPECT_FALSE(tree_.exists(".config/autostart/.brumlet-disabled"));
}

// ---- applications ----

TEST(Applications, ListIsAlwaysEmptyWithTheNote) {
  EXPECT_EQ(to_json(list_apps_job()).dump(),
            R"({"apps":[],"supported":false,"note":"On Linux, applications are managed by )"
            R"(your distribution's package manager."})");
  // Removal fails with the same message whether or not the trash was asked for, since it does not
  // depend on the arguments.
  for (const bool to_trash : {true, false}) {
    auto removal = remove_app_admin_job("/usr/bin/ls", "ls", to_trash);
    ASSERT_FALSE(removal.ok());
    EXPECT_EQ(removal.error(),
              "Administrator removal is only needed, and only available, on macOS.");
  }
}

TEST(Applications, InstalledAppWritesNullsAndKeysInOrder) {
  // The fields are filled by position: 5 is the app's own size and the 3 after the list is the
  // size of the leftovers. The empty braces are values that are not known, and they must be
  // written as null with their keys kept, not left out.
  InstalledApp app{"id", "Name", "1.0", "/opt/x", 5, {{"/c", "c", 3, 1, false}},
                   3,    {},     {},    true,     {}};
  EXPECT_EQ(to_json(app).dump(),
            R"({"id":"id","name":"Name","version":"1.0","path":"/opt/x","appBytes":5,)"
            R"("leftovers":[{"path":"/c","name":"c","bytes":3,"files":1,"isDir":false}],)"
            R"("leftoverBytes":3,"modifiedDaysAgo":null,"uninstallCommand":null,)"
            R"("removable":true,"protection":null})");
}

}  // namespace
}  // namespace brumlet
