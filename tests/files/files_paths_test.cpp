// Drive-letter path texts and the folders the library's data lives in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "files/locations.h"
#include "support/test_support.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

using support::ScopedEnvironment;

// Checks how texts and environment variables become paths, mostly without touching any file. Drive
// texts go through resolve_path against a fixed drives root, while the folder tests change the
// environment and compare what drives_root and locations give back. ScopedEnvironment puts the
// variables back at the end of its scope, so nested blocks can try one setting after another. The
// last tests compare paths as names and then as real places, for which they make folders and links
// on disk.
struct DriveCase {
    std::string text;
    Code code;
    // Left empty and not looked at when the text is refused.
    std::string under_root;  // expected path relative to the drives root
};

class DrivePathTest : public ::testing::TestWithParam<DriveCase> {
protected:
    ScopedEnvironment drives_{"CORVSEC_DRIVES", "/srv/drives"};
};

TEST_P(DrivePathTest, MapsOrRefuses) {
    const DriveCase &c = GetParam();
    // A marker value: a refused text must leave the output as it was, and the marker shows whether
    // it did.
    fs::path out = "untouched";
    ASSERT_EQ(resolve_path(c.text, out), c.code) << c.text;
    if (c.code == Code::ok) EXPECT_EQ(out, fs::path("/srv/drives") / c.under_root) << c.text;
    else EXPECT_EQ(out, fs::path("untouched")) << c.text;
}

// Only the drive letter is put in lower case, so Z:\Dir becomes z/Dir. Both slashes separate, and
// the one after the colon may be missing. A component that is empty, "." or ".." is refused, while
// dots within a name such as "x..y" are fine.
INSTANTIATE_TEST_SUITE_P(
    Texts, DrivePathTest,
    ::testing::Values(
        DriveCase{"c:\\T1.OUT", Code::ok, "c/T1.OUT"},
        DriveCase{"C:\\T1.OUT", Code::ok, "c/T1.OUT"},
        DriveCase{"Z:\\Dir\\Sub\\File.Txt", Code::ok, "z/Dir/Sub/File.Txt"},
        DriveCase{"c:/dir/name", Code::ok, "c/dir/name"},
        DriveCase{"c:\\dir/name", Code::ok, "c/dir/name"},
        DriveCase{"c:name", Code::ok, "c/name"},
        DriveCase{"c:\\a b\\x..y", Code::ok, "c/a b/x..y"},
        DriveCase{"c:\\..\\etc\\passwd", Code::bad_argument, ""},
        DriveCase{"c:\\dir\\..\\..\\x", Code::bad_argument, ""},
        DriveCase{"c:..", Code::bad_argument, ""},
        DriveCase{"c:\\.\\x", Code::bad_argument, ""},
        DriveCase{"c:\\dir\\.", Code::bad_argument, ""},
        DriveCase{"c:\\\\x", Code::bad_argument, ""},
        DriveCase{"c:\\dir\\\\x", Code::bad_argument, ""},
        DriveCase{"c:\\dir\\", Code::bad_argument, ""},
        DriveCase{"c:\\", Code::bad_argument, ""},
        DriveCase{"c:", Code::bad_argument, ""},
        DriveCase{"", Code::bad_argument, ""}));

TEST(ResolvePath, RefusesEmbeddedNul) {
    ScopedEnvironment drives("CORVSEC_DRIVES", "/srv/drives");
    fs::path out;
    // The length is given because a view made from the literal alone would stop at the NUL and
    // pass as c:\a. The six bytes are c, colon, backslash, a, NUL and b.
    EXPECT_EQ(resolve_path(std::string_view("c:\\a\0b", 6), out), Code::bad_argument);
    EXPECT_EQ(resolve_path(std::string_view("/tmp/a\0b", 8), out), Code::bad_argument);
}

TEST(ResolvePath, UsesOtherTextsAsTheyStand) {
    ScopedEnvironment drives("CORVSEC_DRIVES", "/srv/drives");
    // None of these begins with a single letter and a colon: "1:" has a digit and "ab:" two
    // letters. The rule against ".." belongs to drive texts, so "../up/file" passes unchanged.
    for (std::string text : {"/tmp/x.bin", "relative/name", "../up/file", "1:\\x", "ab:\\x", "x"}) {
        fs::path out;
        ASSERT_EQ(resolve_path(text, out), Code::ok) << text;
        EXPECT_EQ(out, fs::path(text));
    }
}

TEST(DataFolders, FollowTheEnvironmentInOrder) {
    ScopedEnvironment drives("CORVSEC_DRIVES", std::nullopt);
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", "/xdg");
        ScopedEnvironment home("HOME", "/home/u");
        EXPECT_EQ(drives_root(), fs::path("/xdg/corvsec/drives"));
    }
    {
        // A relative XDG_DATA_HOME is ignored.
        ScopedEnvironment xdg("XDG_DATA_HOME", "relative");
        ScopedEnvironment home("HOME", "/home/u");
        EXPECT_EQ(drives_root(), fs::path("/home/u/.local/share/corvsec/drives"));
    }
    {
        // Hides the outer setting until the block ends and shows that CORVSEC_DRIVES goes before
        // XDG_DATA_HOME.
        ScopedEnvironment over("CORVSEC_DRIVES", "/elsewhere");
        ScopedEnvironment xdg("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(drives_root(), fs::path("/elsewhere"));
    }
}

// Every place the environment names, from one environment at a time.
struct LocationsCase {
    const char *name;
    // A variable without a value is unset, which is not the same as one set to an empty text; the
    // cases use both.
    std::vector<std::pair<const char *, std::optional<std::string>>> variables;
    const char *store_folder, *drives, *devices_file, *data_folder;
};

TEST(Locations, FollowTheEnvironmentAndChangeWithIt) {
    // The cases run in one environment and build on each other, so their order matters. The last
    // one does not name CORVSEC_DRIVES and still has "/" from the case before, which is passed
    // over as a drives folder.
    const LocationsCase cases[] = {
        {"everything set",
         {{"CORVSEC_STORE", "/s"}, {"CORVSEC_DRIVES", "/d"}, {"CORVSEC_DEVICES", "/c/devices"},
          {"XDG_DATA_HOME", "/x"}, {"XDG_CONFIG_HOME", "/y"}, {"HOME", "/h"}},
         "/s", "/d", "/c/devices", "/x/corvsec"},
        {"XDG folders",
         {{"CORVSEC_STORE", std::nullopt}, {"CORVSEC_DRIVES", std::nullopt}, {"CORVSEC_DEVICES", std::nullopt},
          {"XDG_DATA_HOME", "/x"}, {"XDG_CONFIG_HOME", "/y"}, {"HOME", "/h"}},
         "/x/corvsec/store", "/x/corvsec/drives", "/y/corvsec/devices.conf", "/x/corvsec"},
        {"HOME alone",
         {{"CORVSEC_STORE", ""}, {"CORVSEC_DRIVES", "/"}, {"CORVSEC_DEVICES", ""},
          {"XDG_DATA_HOME", "relative"}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h"}},
         "/h/.local/share/corvsec/store", "/h/.local/share/corvsec/drives", "/h/.config/corvsec/devices.conf",
         "/h/.local/share/corvsec"},
        {"a root store folder is no folder",
         {{"CORVSEC_STORE", "//"}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}},
         "/h/.local/share/corvsec/store", "/h/.local/share/corvsec/drives", "/h/.config/corvsec/devices.conf",
         "/h/.local/share/corvsec"},
    };
    ScopedEnvironment environment;
    // Taken before the first case, so that its change of environment must already show as a new
    // generation.
    std::uint64_t generation = locations().generation;
    for (const LocationsCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, value] : c.variables) environment.set(name, value);
        const Locations &now = locations();
        EXPECT_NE(now.generation, generation);  // worked out anew for the new environment
        // Kept as a number of its own, because now is a reference and the calls below ask for the
        // locations again.
        generation = now.generation;
        EXPECT_EQ(now.store_folder, fs::path(c.store_folder));
        EXPECT_EQ(now.drives, fs::path(c.drives));
        EXPECT_EQ(drives_root(), fs::path(c.drives));
        EXPECT_EQ(now.devices_file, fs::path(c.devices_file));
        EXPECT_EQ(now.data_folder, fs::path(c.data_folder));
        EXPECT_EQ(locations().generation, generation);  // and once only
    }
}

TEST(Locations, EscrowKeyFilesAreNamedBesideTheirOwners) {
    EXPECT_EQ(store_escrow_key_file("/a/store"), fs::path("/a/store.escrow.pem"));
    EXPECT_EQ(store_escrow_key_file("/a/store/"), fs::path("/a/store.escrow.pem"));
    // The "." component is dropped before the ending is added, so different spellings of one store
    // folder name the same key file.
    EXPECT_EQ(store_escrow_key_file("/a/./store"), fs::path("/a/store.escrow.pem"));
    Locations where;
    EXPECT_EQ(device_escrow_key_file(where, "CARD"), fs::path());  // no private data folder: no default
    where.data_folder = "/x/corvsec";
    EXPECT_EQ(device_escrow_key_file(where, "CARD"), fs::path("/x/corvsec/CARD.escrow.pem"));
}

TEST(DataFolders, NeverTheFilesystemRoot) {
    ScopedEnvironment xdg("XDG_DATA_HOME", std::nullopt);
    // Tries HOME unset, set to the root and set to an empty text; none of them is usable as a home
    // folder.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("/"),
                                            std::optional<std::string>("")}) {
        ScopedEnvironment home_variable("HOME", home);
        ScopedEnvironment drives("CORVSEC_DRIVES", "/");
        fs::path root = drives_root();
        EXPECT_NE(root.lexically_normal(), fs::path("/"));
        // The parent is checked too, as a drives folder directly below the root would also be
        // wrong.
        EXPECT_NE(root.parent_path().lexically_normal(), fs::path("/"));
        // Without a usable HOME the account's home folder serves, and only
        // without one either a per-user folder in the temporary directory.
        const struct passwd *account = ::getpwuid(::getuid());
        // The account's home has to meet the same terms as HOME: an absolute path that is not the
        // root. The expected result therefore depends on the account that runs the test.
        if (account != nullptr && fs::path(account->pw_dir).is_absolute() &&
            fs::path(account->pw_dir) != fs::path("/"))
            EXPECT_EQ(root, fs::path(account->pw_dir) / ".local/share/corvsec/drives");
        else
            EXPECT_NE(root.string().find(std::to_string(::getuid())), std::string::npos) << root;
        fs::path mapped;
        ASSERT_EQ(resolve_path("c:\\etc\\passwd", mapped), Code::ok);
        EXPECT_NE(mapped, fs::path("/etc/passwd"));
        // This is where the text would lead if "/" were accepted as the drives root.
        EXPECT_NE(mapped, fs::path("/c/etc/passwd"));
    }
}

TEST(LiesUnder, ComparesWholeComponents) {
    EXPECT_TRUE(lies_under("/a/b", "/a/b"));
    EXPECT_TRUE(lies_under("/a/b/c", "/a/b"));
    EXPECT_TRUE(lies_under("/a/b", "/"));
    // "/a/b" is a prefix of the text "/a/bc" but not of its components.
    EXPECT_FALSE(lies_under("/a/bc", "/a/b"));
    EXPECT_FALSE(lies_under("/a", "/a/b"));
}

// A path is made real before it is compared, and one that cannot be made
// real counts as lying under the folder, so that a caller refusing it
// refuses what it cannot tell.
TEST(LiesUnder, MayLieUnderResolvesBothOrRefuses) {
    support::TempFolder temp("corvsec-lies");
    const fs::path folder = temp.path() / "store";
    fs::create_directories(folder / "sub");
    fs::create_directory_symlink(folder, temp.path() / "link");
    // A link to itself can never be resolved, which gives the cases below a path that cannot be
    // made real.
    fs::create_symlink(temp.path() / "loop", temp.path() / "loop");
    struct Case {
        fs::path path;
        bool under;
    } cases[] = {
        {folder / "key.pem", true},
        {folder / "sub" / "new" / "key.pem", true},
        {temp.path() / "link" / "key.pem", true},
        {temp.path() / "other" / ".." / "store" / "key.pem", true},
        {folder, true},
        {temp.path() / "store2" / "key.pem", false},
        {temp.path() / "key.pem", false},
        {temp.path() / "loop" / "key.pem", true},
    };
    // Parts that do not exist yet are no obstacle: "sub/new/key.pem" still counts as under the
    // folder, and "other/../store" leads back into it although "other" was never made.
    for (const Case &c : cases) EXPECT_EQ(may_lie_under(c.path, folder), c.under) << c.path;
    // The folder is resolved as well: it is named here through the link, and joining an empty text
    // adds a trailing slash.
    EXPECT_TRUE(may_lie_under(folder / "key.pem", temp.path() / "link" / ""));
    // The rule holds for the folder too: one that cannot be resolved makes any answer uncertain,
    // so the result is true.
    EXPECT_TRUE(may_lie_under(temp.path() / "key.pem", temp.path() / "loop"));
}

}  // namespace
}  // namespace corvsec::files
