// File operands: drive texts never leave their drive folder, also through
// symbolic links; protected places are refused however a path leads there;
// the folders the library makes, and the data folder of last resort, are the
// caller's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/folder_access.h"
#include "files/test_seams.h"
#include "support/test_support.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

using support::bytes_of;
using support::names_in;
using support::read_text;
using support::write_text;

// Checks file operands by what they leave on disk as well as by the code they return. Most tests
// resolve a text or build a ResolvedPath, pass it to read_operand or write_operand, and then look
// at contents, names and modes. The drive text tests run once for each way of opening, chosen by a
// switch that SetUp sets and TearDown puts back. The protected place tests hand in their own list
// of places, and the last tests call the folder makers directly. Each test works in a temporary
// folder of its own.
mode_t mode_of(const fs::path &path) {
    struct stat info {};
    // lstat reports a link itself and not its target. The mask drops the file type bits, and a
    // path that cannot be examined gives 0, which no expected mode equals.
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Gives the code of opening alone; no content is read.
Code read_operand(const ResolvedPath &path, const ProtectedPlaces &places = {}) {
    FileReader reader;
    return FileReader::open(path, places, reader);
}

// Goes through create, write and commit in that order and returns one code for all three, so a
// test sees a refusal whichever step makes it.
Code write_operand(const ResolvedPath &path, std::string_view content, const ProtectedPlaces &places = {}) {
    AtomicWriter writer;
    CORVSEC_TRY(AtomicWriter::create(path, &places, writer));
    CORVSEC_TRY(writer.write(support::view(content)));
    return writer.commit();
}

// The drives folder and, beside it, a folder the drive texts must never reach.
class DriveFolder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        detail::use_component_walk_for_testing(GetParam());
        fs::create_directories(drives_ / "c" / "sub");
        fs::create_directories(outside_);
        write_text(outside_ / "secret", "outside");
        write_text(drives_ / "c" / "sub" / "in.txt", "inside");
    }
    // The switch outlives the fixture, so it goes back to false for whatever test runs next in
    // this process.
    void TearDown() override { detail::use_component_walk_for_testing(false); }

    ResolvedPath drive(std::string_view text) const {
        ResolvedPath out;
        // Not a fatal check, because googletest allows those only in functions that return void.
        EXPECT_EQ(resolve_path(text, out), Code::ok) << text;
        return out;
    }

    // The order of these members matters: each path is built from the one before, and the variable
    // needs drives_. Destruction runs backwards, so the environment is restored before the folder
    // is given up.
    const support::TempFolder folder_{"files_links"};
    const fs::path root_ = folder_.path();
    const fs::path drives_ = root_ / "drives";
    const fs::path outside_ = root_ / "outside";
    const support::ScopedEnvironment environment_{"CORVSEC_DRIVES", drives_.string()};
};

struct LinkCase {
    const char *name;
    const char *link;    // below the drives folder
    const char *target;  // below the test's root folder
    const char *text;    // the drive text that goes through the link
};

// Every way a link can stand on a drive text's path: the drive folder itself,
// a folder below it, the file named.
const LinkCase kLinkCases[] = {
    {"drive_folder", "d", "outside", "d:\\secret"},
    {"inner_folder", "c/link", "outside", "c:\\link\\secret"},
    {"inner_folder_deeper", "c/sub/link", "outside", "c:\\sub\\link\\secret"},
    {"file", "c/file", "outside/secret", "c:\\file"},
    {"file_inside_the_drive", "c/alias", "drives/c/sub/in.txt", "c:\\alias"},
};

TEST_P(DriveFolder, LinksOnTheWayAreRefusedForReadingAndWriting) {
    for (const LinkCase &c : kLinkCases) {
        SCOPED_TRACE(c.name);
        // The link and its target start from different folders. For "inner_folder" drives/c/link
        // points to outside, so c:\link\secret would reach outside/secret if links were followed.
        fs::create_symlink(root_ / c.target, drives_ / c.link);
        // The refusal does not depend on where the link leads: "file_inside_the_drive" points to a
        // file within the drives folder and is refused as well.
        EXPECT_EQ(read_operand(drive(c.text)), Code::link_refused);
        EXPECT_EQ(write_operand(drive(c.text), "written"), Code::link_refused);
        EXPECT_EQ(read_text(outside_ / "secret"), "outside");
        EXPECT_EQ(read_text(drives_ / "c" / "sub" / "in.txt"), "inside");
        // A write that is refused must not leave a new or temporary file in the other folder
        // either.
        EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret"});
        // Removes the link and not its target, so each case runs with its own link alone.
        fs::remove(drives_ / c.link);
    }
}

TEST_P(DriveFolder, RealFilesAndFoldersBeneathTheDrivesFolderWork) {
    EXPECT_EQ(read_operand(drive("c:\\sub\\in.txt")), Code::ok);
    ASSERT_EQ(write_operand(drive("c:\\sub\\out.txt"), "new"), Code::ok);
    EXPECT_EQ(read_text(drives_ / "c" / "sub" / "out.txt"), "new");
    // A missing file gives file_error, which keeps it apart from a refused link.
    EXPECT_EQ(read_operand(drive("c:\\sub\\missing")), Code::file_error);
    EXPECT_EQ(read_operand(drive("c:\\sub")), Code::file_error);  // a folder is not a file
}

TEST_P(DriveFolder, MissingFoldersAreMadePrivateOneByOne) {
    // The drives folder goes too, so the write has to make four folders: the root, e, one and two.
    fs::remove_all(drives_);
    const mode_t old_umask = ::umask(0);  // folders are 0700 whatever the umask
    // The code is kept in a variable so that the umask is restored before the fatal check can
    // leave the test.
    Code written = write_operand(drive("e:\\one\\two\\T1.OUT"), "deep");
    ::umask(old_umask);
    ASSERT_EQ(written, Code::ok);
    EXPECT_EQ(read_text(drives_ / "e" / "one" / "two" / "T1.OUT"), "deep");
    for (const fs::path &made : {drives_, drives_ / "e", drives_ / "e" / "one", drives_ / "e" / "one" / "two"})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    EXPECT_EQ(mode_of(drives_ / "e" / "one" / "two" / "T1.OUT"), 0600u);
}

// The drives folder is worked out once, when the text is resolved: the
// reader and the writer go where the resolved path says, whatever the
// environment says by then.
TEST_P(DriveFolder, TheDrivesFolderIsWorkedOutOnceAtResolution) {
    // Must be resolved before the variable changes below, as the test is about a path that was
    // worked out under the old value.
    const ResolvedPath text = drive("c:\\sub\\once.txt");
    EXPECT_TRUE(text.drive);
    EXPECT_EQ(text.drives_root, drives_);
    EXPECT_EQ(text.beneath, fs::path("c/sub/once.txt"));
    EXPECT_EQ(text.path, drives_ / "c" / "sub" / "once.txt");
    // Were the variable read again, the write would land in outside/c/sub/once.txt and the last
    // check would find a folder beside "secret".
    const support::ScopedEnvironment moved("CORVSEC_DRIVES", outside_.string());
    ASSERT_EQ(write_operand(text, "once"), Code::ok);
    EXPECT_EQ(read_text(drives_ / "c" / "sub" / "once.txt"), "once");
    EXPECT_EQ(read_operand(text), Code::ok);
    EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret"});
}

INSTANTIATE_TEST_SUITE_P(OpenedBy, DriveFolder, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "component_walk" : "openat2"; });

TEST(HostPaths, AreUsedAsTheyStandLinksIncluded) {
    const support::TempFolder folder("files_host");
    fs::create_directory(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "via");
    ResolvedPath target;
    ASSERT_EQ(resolve_path((folder.path() / "via" / "out").string(), target), Code::ok);
    EXPECT_FALSE(target.drive);
    // The same kind of link that a drive text may not cross is followed here, and the file appears
    // in the real folder.
    ASSERT_EQ(write_operand(target, "host"), Code::ok);
    EXPECT_EQ(read_text(folder.path() / "real" / "out"), "host");
    EXPECT_EQ(read_operand(target), Code::ok);
}

// ---- Protected places ---------------------------------------------------------

// A store-like folder with its files, an escrow key beside it and a devices
// file; the operands reach them by every road there is.
class ProtectedPlacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(store_);
        // Each file holds its own name, so a changed one is easy to tell.
        for (const char *name : {"public.dat", "tries.dat", "lock"}) write_text(store_ / name, name);
        write_text(root_ / "store.escrow.pem", "escrow");
        write_text(root_ / "other.escrow.pem", "other escrow");
        write_text(root_ / "devices.conf", "[CARD]\n");
        write_text(root_ / "free.txt", "free");
        // The three kinds of protection differ in reach: a folder covers what lies beneath it,
        // even names that do not exist yet; a pattern covers names in one folder by their ending;
        // a file entry covers a single file.
        places_.folders = {store_};
        places_.patterns = {{root_, ".escrow.pem"}};
        places_.files = {root_ / "devices.conf"};
    }

    // Builds the operand directly as a host path, without resolve_path, so only the check against
    // the places is at work.
    ResolvedPath host(const fs::path &path) const { return ResolvedPath{path, false, {}, {}}; }

    const support::TempFolder folder_{"files_protected"};
    const fs::path root_ = folder_.path();
    const fs::path store_ = root_ / "store";
    ProtectedPlaces places_;
};

TEST_F(ProtectedPlacesTest, EveryRoadToAProtectedFileIsRefused) {
    fs::create_symlink(store_ / "tries.dat", root_ / "link_to_tries");
    fs::create_directory_symlink(store_, root_ / "link_to_store");
    // A hard link is a second name for the same file, with no link to follow and no trace in its
    // path. Only comparing the identity of the files can tell that this name outside the store
    // leads to tries.dat.
    fs::create_hard_link(store_ / "tries.dat", root_ / "hard_link_to_tries");
    fs::create_hard_link(root_ / "devices.conf", root_ / "hard_link_to_devices");
    fs::create_symlink(root_ / "devices.conf", root_ / "link_to_devices");
    const std::vector<fs::path> roads = {
        store_ / "tries.dat",
        store_ / "public.dat",
        store_ / "lock",
        store_ / "not_yet_there",
        store_ / ".." / "store" / "tries.dat",
        root_ / "link_to_tries",
        root_ / "link_to_store" / "public.dat",
        root_ / "hard_link_to_tries",
        root_ / "store.escrow.pem",
        root_ / "other.escrow.pem",
        root_ / "devices.conf",
        root_ / "link_to_devices",
        root_ / "hard_link_to_devices",
    };
    for (const fs::path &road : roads) {
        SCOPED_TRACE(road.string());
        const std::string before = read_text(road);
        // A road such as not_yet_there has nothing to read, so only writing is tried on it.
        if (fs::exists(road)) {
            EXPECT_EQ(read_operand(host(road), places_), Code::protected_file);
        }
        EXPECT_EQ(write_operand(host(road), "overwritten", places_), Code::protected_file);
        EXPECT_EQ(read_text(road), before);
    }
    // Shows that not_yet_there was not created and that no temporary file stayed in the store.
    EXPECT_EQ(names_in(store_), (std::vector<std::string>{"lock", "public.dat", "tries.dat"}));
}

TEST_F(ProtectedPlacesTest, OtherFilesBesideThemStayUsable) {
    EXPECT_EQ(read_operand(host(root_ / "free.txt"), places_), Code::ok);
    EXPECT_EQ(write_operand(host(root_ / "free.txt"), "changed", places_), Code::ok);
    // The name contains the protected ending but does not end with it.
    EXPECT_EQ(write_operand(host(root_ / "escrow.pem.txt"), "not an escrow key name", places_), Code::ok);
    // "store.other" begins with the text "store" yet is another name, so a plain comparison of
    // prefixes would refuse it wrongly.
    EXPECT_EQ(write_operand(host(root_ / "store.other"), "beside the store folder", places_), Code::ok);
    EXPECT_EQ(read_text(root_ / "free.txt"), "changed");
}

TEST_F(ProtectedPlacesTest, ADriveFolderInsideTheStoreIsRefusedToo) {
    // Has to be set before resolve_path runs; c:\x then becomes store/drives/c/x, which lies
    // beneath a protected folder.
    const support::ScopedEnvironment drives("CORVSEC_DRIVES", (store_ / "drives").string());
    fs::create_directories(store_ / "drives" / "c");
    write_text(store_ / "drives" / "c" / "x", "x");
    ResolvedPath text;
    ASSERT_EQ(resolve_path("c:\\x", text), Code::ok);
    EXPECT_EQ(read_operand(text, places_), Code::protected_file);
    EXPECT_EQ(write_operand(text, "y", places_), Code::protected_file);
    EXPECT_EQ(read_text(store_ / "drives" / "c" / "x"), "x");
}

// ---- Folders that are the caller's alone --------------------------------------

struct LastResortCase {
    const char *name;
    std::function<void(const fs::path &)> prepare;  // makes (or not) $TMPDIR/corvsec-<uid>
    // When true the function must return the expected path, otherwise an empty one.
    bool accepted;
};

TEST(LastResortFolder, IsTakenOnlyWhenItIsTheCallersAlone) {
    const support::TempFolder temp("files_tmpdir");
    const support::ScopedEnvironment tmpdir("TMPDIR", temp.path().string());
    const fs::path expected = temp.path() / ("corvsec-" + std::to_string(::getuid()));
    const std::vector<LastResortCase> cases = {
        {"absent", [](const fs::path &) {}, true},
        {"private", [](const fs::path &p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); }, true},
        {"open_to_others", [](const fs::path &p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }, false},
        {"group_writable", [](const fs::path &p) { fs::create_directory(p); ::chmod(p.c_str(), 0770); }, false},
        {"a_file", [](const fs::path &p) { write_text(p, ""); ::chmod(p.c_str(), 0700); }, false},
        {"a_link_to_a_private_folder",
         [](const fs::path &p) {
             // The target is private in itself, so the link is the only ground for refusing this
             // case.
             fs::create_directory(p.string() + ".real");
             ::chmod((p.string() + ".real").c_str(), 0700);
             fs::create_directory_symlink(p.string() + ".real", p);
         },
         false},
        {"another_accounts",
         [](const fs::path &p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // Only root can give a folder to another account. For other users the folder stays
             // their own and the case equals "private", which is why the expected answer depends
             // on the effective user id.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() != 0},
    };
    for (const LastResortCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(expected);
        EXPECT_EQ(detail::temporary_user_folder(), c.accepted ? expected : fs::path());
        // remove_all deletes a link without following it, so the ".real" folder needs its own
        // removal. Both must be gone before the next case prepares the same path.
        fs::remove_all(expected);
        fs::remove_all(expected.string() + ".real");
    }
}

TEST(MadeFolders, OnlyTheMissingOnesAreMadeAndThoseArePrivate) {
    const support::TempFolder temp("files_made");
    fs::create_directory(temp.path() / "planted");
    ::chmod((temp.path() / "planted").c_str(), 0755);
    EXPECT_EQ(make_private_folders(temp.path() / "planted" / "inner"), Code::ok);  // existing: as it stands
    EXPECT_EQ(mode_of(temp.path() / "planted" / "inner"), 0700u);
    // The existing parent keeps 0755: it is neither tightened nor a reason to refuse.
    EXPECT_EQ(mode_of(temp.path() / "planted"), 0755u);
}

}  // namespace
}  // namespace corvsec::files
