// Bounded reads and atomic replacement of files, written through an unnamed
// file and, where a file system has none, through a named temporary.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/files.h"
#include "core/failure.h"
#include "files/test_seams.h"
#include "support/test_support.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

using support::bytes_of;
using support::names_in;
using support::read_text;
using support::write_text;

// Checks AtomicWriter, write_file_atomic, FileReader and read_small_file on real files in a
// temporary folder. Writer tests create a writer, write, commit or abandon it, and then look at
// both the target's content and the names left in the folder, since a forgotten temporary shows
// only there. They run twice, the parameter deciding whether named temporaries are forced; reader
// tests use the plain fixture and run once. The temporaries setting and the commit observer live
// outside the fixture, so whoever sets them has to put them back.
class FilesTest : public ::testing::Test {
protected:
    // Declaration order matters: dir_ is built from folder_ and drives_ from dir_, and destruction
    // runs the other way round.
    const support::TempFolder folder_{"files_io"};
    const fs::path dir_ = folder_.path();
    // With this set, the drive path c:\sub\T1.OUT lands in dir_/drives/c/sub/T1.OUT. The drives
    // folder itself is not made here, which lets a test see the writer make it.
    const support::ScopedEnvironment drives_{"CORVSEC_DRIVES", (dir_ / "drives").string()};
};

// The writer's tests, run with unnamed files and with named temporaries.
class WriterTest : public FilesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { detail::use_named_temporaries_for_testing(named()); }
    // The setting outlives the fixture object, so it goes back to false whatever the parameter
    // was; tests that run later would inherit it otherwise.
    void TearDown() override { detail::use_named_temporaries_for_testing(false); }
    bool named() const { return GetParam(); }
};

// The parameter is the answer to "named temporaries?": false runs a test as "unnamed", true as
// "named".
INSTANTIATE_TEST_SUITE_P(Temporaries, WriterTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "named" : "unnamed"; });

TEST_P(WriterTest, AtomicWriteReplacesContentExactly) {
    fs::path target = dir_ / "out.bin";
    write_text(target, "old content that is longer than the new one");
    Bytes content;
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes. A lost or doubled piece
    // of 1000 bytes would shift it by 1000 mod 256 = 232 and so show in the comparison.
    for (int i = 0; i < 3 * static_cast<int>(kChunkSize) + 17; ++i) content.push_back(static_cast<std::uint8_t>(i * 7));
    content[10] = 0;  // binary data, embedded zeros

    AtomicWriter writer;
    ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
    // Pieces of 1000 bytes do not follow the chunk size, and min() cuts the last one to what is
    // left.
    for (std::size_t at = 0; at < content.size(); at += 1000)
        ASSERT_EQ(writer.write(ByteView(content).subspan(at, std::min<std::size_t>(1000, content.size() - at))),
                  Code::ok);
    ASSERT_EQ(writer.commit(), Code::ok);

    Bytes back;
    // The limit equals the file's exact size, so this also shows that the limit is inclusive.
    ASSERT_EQ(read_small_file(target, content.size(), back), Code::ok);
    EXPECT_EQ(back, content);
    // The writer is still alive here, so it is commit() and not the destructor that has left no
    // temporary name behind.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"out.bin"}));
}

TEST_P(WriterTest, NewFileIsPrivateAndReplacedFileKeepsItsMode) {
    fs::path fresh = dir_ / "fresh";
    ASSERT_EQ(write_file_atomic(fresh, bytes_of("x")), Code::ok);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    fs::path shared = dir_ / "shared";
    write_text(shared, "a");
    // Set explicitly, because the mode write_text leaves may depend on the umask of whoever runs
    // the test.
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    ASSERT_EQ(write_file_atomic(shared, bytes_of("b")), Code::ok);
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_P(WriterTest, AbandonedWriteLeavesOldContentAndNoTemporary) {
    fs::path target = dir_ / "keep.txt";
    write_text(target, "old");
    {
        // The inner scope ends without a commit, so destroying the writer is what has to drop the
        // new content.
        AtomicWriter writer;
        ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
        ASSERT_EQ(writer.write(bytes_of("new content")), Code::ok);
        // While writing, a named temporary exists only where there are no
        // unnamed files.
        EXPECT_EQ(names_in(dir_).size(), named() ? 2u : 1u);
        EXPECT_EQ(read_text(target), "old");
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"keep.txt"}));
}

TEST_P(WriterTest, FailedCommitLeavesTargetAndNoTemporary) {
    // A non-empty folder cannot be replaced by a file: the rename fails.
    fs::path target = dir_ / "busy";
    fs::create_directory(target);
    write_text(target / "inside", "kept");
    {
        AtomicWriter writer;
        // Creation succeeds although the target is a folder; the conflict comes out only at
        // commit.
        ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
        ASSERT_EQ(writer.write(bytes_of("data")), Code::ok);
        EXPECT_EQ(writer.commit(), Code::file_error);
        // A failed commit ends the writer: later writes answer file_error instead of collecting
        // content that could never get its name.
        EXPECT_EQ(writer.write(bytes_of("more")), Code::file_error);
    }
    EXPECT_EQ(read_text(target / "inside"), "kept");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"busy"}));
}

TEST_P(WriterTest, CreatesMissingDriveFoldersButNotHostFolders) {
    ResolvedPath drive_target;
    // Resolving first is what marks the target as a drive path. The writer may create missing
    // folders for it, here drives, c and sub, while a plain host path gets no such help.
    ASSERT_EQ(resolve_path("c:\\sub\\T1.OUT", drive_target), Code::ok);
    AtomicWriter drive_writer;
    ASSERT_EQ(AtomicWriter::create(drive_target, nullptr, drive_writer), Code::ok);
    ASSERT_EQ(drive_writer.write(bytes_of("drive")), Code::ok);
    ASSERT_EQ(drive_writer.commit(), Code::ok);
    EXPECT_EQ(read_text(dir_ / "drives" / "c" / "sub" / "T1.OUT"), "drive");

    AtomicWriter writer;
    EXPECT_EQ(AtomicWriter::create(dir_ / "no" / "such" / "folder" / "f", writer), Code::file_error);
    // Looks at the outermost missing folder, so that a partly created chain would be noticed too.
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_P(WriterTest, AReplacedFileKeepsItsModeOnlyWhenItIsTheCallers) {
    // With no bits masked, the mode the writer asks for shows in full; a usual umask could hide a
    // request that is too wide. The umask belongs to the whole process, so it is put back right
    // after the write.
    const mode_t old_umask = ::umask(0);
    ASSERT_EQ(write_file_atomic(dir_ / "fresh", bytes_of("x")), Code::ok);
    ::umask(old_umask);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a new file is 0600 whatever the umask";

    // A link at the target's name is replaced, not followed, and the new file
    // does not take the mode of what the link led to.
    write_text(dir_ / "led_to", "a");
    ASSERT_EQ(::chmod((dir_ / "led_to").c_str(), 0644), 0);
    fs::create_symlink(dir_ / "led_to", dir_ / "link");
    ASSERT_EQ(write_file_atomic(dir_ / "link", bytes_of("b")), Code::ok);
    // lstat looks at the name itself. stat would follow a link that was still there and report on
    // led_to instead.
    ASSERT_EQ(::lstat((dir_ / "link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(dir_ / "led_to"), "a");

    // Giving a file to another account takes root. The skip comes this late so that the checks
    // above run for everyone.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another account";
    fs::path theirs = dir_ / "theirs";
    write_text(theirs, "a");
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(write_file_atomic(theirs, bytes_of("b")), Code::ok);
    ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "another account's mode would let it read the new content";
    // The replacement is a new file under the old name, so the owner changes to the writer's
    // account along with the content.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_P(WriterTest, StaleTemporariesOfTheTargetGoLiveOnesAndOthersStay) {
    // A target's temporaries are its slots' names: a killed writer's at the
    // first and the last slot, a living writer's between them.
    const std::string stale = ".out.bin.corvsec-tmp-000000";
    const std::string stale_last = ".out.bin.corvsec-tmp-000015";
    const std::string live = ".out.bin.corvsec-tmp-000001";
    const std::string other_target = ".other.bin.corvsec-tmp-CCCCCC";
    const std::string not_a_temporary = ".out.bin.corvsec-tmp-toolong";
    for (const std::string &name : {stale, stale_last, live, other_target, not_a_temporary})
        write_text(dir_ / name, "partial");
    // A living writer holds its temporary locked.
    const int held = ::open((dir_ / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it holds against the writer's own open
    // of the same file even within one process. It has to last until the write below is done.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_EQ(write_file_atomic(dir_ / "out.bin", bytes_of("whole")), Code::ok);
    ::close(held);
    // The comparison depends on order: names starting with a dot come before out.bin, and ".other"
    // before ".out". The two unlocked slots, 000000 and 000015, are gone.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{other_target, live, not_a_temporary, "out.bin"}));
    EXPECT_EQ(read_text(dir_ / "out.bin"), "whole");
}

TEST_P(WriterTest, AKilledWriterLeavesNoNamedPartialFile) {
    const fs::path target = dir_ / "T1.OUT";
    write_text(target, "old");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicWriter writer;
        // The child makes no test assertions. If create failed here in named mode, the parent
        // would notice, finding one name in the folder instead of two.
        if (AtomicWriter::create(target, writer) == Code::ok) (void)writer.write(bytes_of("partial plaintext"));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // SIGKILL cannot be caught, so no destructor cleaned up in the child. A normal exit would mean
    // the kill failed and the test proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_text(target), "old");
    // Only a named temporary can outlive its writer; the next write of the
    // same target removes it.
    EXPECT_EQ(names_in(dir_).size(), named() ? 2u : 1u);
    ASSERT_EQ(write_file_atomic(target, bytes_of("new")), Code::ok);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"T1.OUT"});
    EXPECT_EQ(read_text(target), "new");
}

TEST_P(WriterTest, TwoLivingWritersOfOneTargetBothCommit) {
    const fs::path target = dir_ / "shared.out";
    AtomicWriter first, second;
    ASSERT_EQ(AtomicWriter::create(target, first), Code::ok);
    ASSERT_EQ(first.write(bytes_of("first")), Code::ok);
    // At this point the first writer has content but no commit. In named mode both have a
    // temporary for the same target, so they need different slots.
    ASSERT_EQ(AtomicWriter::create(target, second), Code::ok);  // must not take the first's temporary for stale
    ASSERT_EQ(second.write(bytes_of("second")), Code::ok);
    EXPECT_EQ(first.commit(), Code::ok);
    EXPECT_EQ(read_text(target), "first");
    // The later commit replaces the earlier one whole; the contents are never mixed.
    EXPECT_EQ(second.commit(), Code::ok);
    EXPECT_EQ(read_text(target), "second");
    // Assigning an empty writer makes each give up what it still holds, so the folder is checked
    // with both writers finished.
    first = AtomicWriter();
    second = AtomicWriter();
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared.out"});
}

// Kept at namespace scope because the observer is a plain function pointer and cannot carry state
// of its own.
std::vector<detail::WriteStep> steps_seen;
void record_step(detail::WriteStep step) { steps_seen.push_back(step); }

TEST_P(WriterTest, ContentIsFlushedBeforeItGetsItsNameAndTheNameBeforeTheFolder) {
    detail::observe_commits_for_testing(&record_step);
    // The order is what makes the replacement survive a crash. A name given before the content is
    // flushed could lead to a partial file, and the name itself is a folder entry, which needs the
    // folder flushed after it.
    const std::vector<detail::WriteStep> in_order{detail::WriteStep::file_flushed, detail::WriteStep::named,
                                                  detail::WriteStep::folder_flushed};
    // The first pass creates the target and the second replaces it; both must go through the same
    // three steps.
    for (const char *content : {"new target", "replaced target"}) {
        steps_seen.clear();
        EXPECT_EQ(write_file_atomic(dir_ / "ordered", bytes_of(content)), Code::ok);
        EXPECT_EQ(steps_seen, in_order) << content;
    }
    detail::observe_commits_for_testing(nullptr);
}

TEST_F(FilesTest, ReaderGivesContentInChunksAndItsSize) {
    fs::path path = dir_ / "in.bin";
    // Two chunks and 5 bytes, so one read cannot return it all and the loop has to add up several.
    std::string content(2 * kChunkSize + 5, 'q');
    write_text(path, content);
    FileReader reader;
    ASSERT_EQ(FileReader::open(path, reader), Code::ok);
    EXPECT_EQ(reader.size(), content.size());
    std::vector<std::uint8_t> chunk(kChunkSize);
    std::size_t total = 0, got = 0;
    // The end of the content is reported as ok with got at 0, not as an error, so the loop needs
    // one more read after the last byte.
    do {
        ASSERT_EQ(reader.read(chunk, got), Code::ok);
        EXPECT_LE(got, chunk.size());
        total += got;
    } while (got != 0);
    EXPECT_EQ(total, content.size());
}

TEST_F(FilesTest, ReaderRefusesWhatIsNotARegularFile) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/null would open and read without trouble, so it has to be refused for its kind.
    for (const fs::path &path : {dir_ / "missing", dir_, fifo, fs::path("/dev/null")}) {
        FileReader reader;
        EXPECT_EQ(FileReader::open(path, reader), Code::file_error) << path;  // and does not hang on the FIFO
        EXPECT_FALSE(reader.is_open());
    }
}

TEST_F(FilesTest, SmallFileReadAnswersTheCallersCodesAndRecordsWhy) {
    const fs::path path = dir_ / "small";
    write_text(path, "12345");
    const SmallFileCodes store_codes{.missing = Code::store_missing, .too_large = Code::store_corrupt};
    // One call and what it must answer. The file holds 5 bytes: a limit of 5 passes and 4 is too
    // large. Codes left out fall back to file_error, and a missing file mapped to ok counts as
    // empty, with no failure recorded.
    struct Case {
        fs::path path;
        std::size_t max_size;
        SmallFileCodes codes;
        Code code;
        const char *reason;  // null: none recorded
    };
    const Case cases[] = {
        {path, 5, store_codes, Code::ok, nullptr},
        {path, 4, store_codes, Code::store_corrupt, "the file is larger than allowed"},
        {path, 4, {}, Code::file_error, "the file is larger than allowed"},
        {dir_ / "missing", 4, store_codes, Code::store_missing, "no such file"},
        {dir_ / "missing", 4, {.missing = Code::ok}, Code::ok, nullptr},
        {dir_, 4, store_codes, Code::file_error, "not a regular file"},
    };
    for (const Case &c : cases) {
        // The record keeps the first failure, so without this a case would see the reason of the
        // one before it.
        clear_failure();
        // Starts out filled, so that a missing file answered with ok is seen to empty it.
        Bytes out = bytes_of("stale");
        EXPECT_EQ(read_small_file(c.path, c.max_size, out, c.codes), c.code) << c.path << " " << c.max_size;
        if (c.reason == nullptr) {
            EXPECT_EQ(recorded_failure().code, Code::ok) << c.path;
        } else {
            EXPECT_EQ(recorded_failure().code, c.code) << c.path;
            EXPECT_STREQ(recorded_failure().reason, c.reason) << c.path;
            EXPECT_STREQ(recorded_failure().file, "files/file_reader.cpp");
        }
        if (c.code == Code::ok) {
            EXPECT_EQ(out, c.path == path ? bytes_of("12345") : Bytes{}) << c.path;
        }
    }
    clear_failure();
}

TEST_P(WriterTest, AMovedWriterCarriesItsTemporaryWithIt) {
    const fs::path target = dir_ / "moved.out";
    {
        AtomicWriter first;
        ASSERT_EQ(AtomicWriter::create(target, first), Code::ok);
        ASSERT_EQ(first.write(bytes_of("written ")), Code::ok);
        AtomicWriter second(std::move(first));
        first = AtomicWriter();  // the moved-from one removes nothing
        ASSERT_EQ(second.write(bytes_of("through both")), Code::ok);
        // The target does not exist yet: the single name in named mode is the temporary, which
        // survived the assignment to the moved-from writer.
        EXPECT_EQ(names_in(dir_).size(), named() ? 1u : 0u);
        ASSERT_EQ(second.commit(), Code::ok);
    }
    EXPECT_EQ(read_text(target), "written through both");
    {
        AtomicWriter abandoned, other;
        ASSERT_EQ(AtomicWriter::create(target, abandoned), Code::ok);
        ASSERT_EQ(abandoned.write(bytes_of("dropped")), Code::ok);
        // Move assignment hands over the temporary too. Neither writer commits, so the end of the
        // scope must drop it once, leaving the target as it was.
        other = std::move(abandoned);
    }
    EXPECT_EQ(read_text(target), "written through both");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"moved.out"});
}

}  // namespace
}  // namespace corvsec::files
