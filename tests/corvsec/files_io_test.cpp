// Bounded reads and atomic replacement of files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/test_support.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

using support::bytes_of;
using support::names_in;
using support::read_text;
using support::write_text;

class FilesTest : public ::testing::Test {
protected:
    const support::TempFolder folder_{"files_io"};
    const fs::path dir_ = folder_.path();
    const support::ScopedEnvironment drives_{"CORVSEC_DRIVES", (dir_ / "drives").string()};
};

TEST_F(FilesTest, AtomicWriteReplacesContentExactly) {
    fs::path target = dir_ / "out.bin";
    write_text(target, "old content that is longer than the new one");
    Bytes content;
    for (int i = 0; i < 3 * static_cast<int>(kChunkSize) + 17; ++i) content.push_back(static_cast<std::uint8_t>(i * 7));
    content[10] = 0;  // binary data, embedded zeros

    std::unique_ptr<AtomicWriter> writer;
    ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
    for (std::size_t at = 0; at < content.size(); at += 1000)
        ASSERT_EQ(writer->write(ByteView(content).subspan(at, std::min<std::size_t>(1000, content.size() - at))),
                  Code::ok);
    ASSERT_EQ(writer->commit(), Code::ok);

    Bytes back;
    ASSERT_EQ(read_small_file(target, content.size(), back), Code::ok);
    EXPECT_EQ(back, content);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"out.bin"}));
}

TEST_F(FilesTest, NewFileIsPrivateAndReplacedFileKeepsItsMode) {
    fs::path fresh = dir_ / "fresh";
    ASSERT_EQ(write_file_atomic(fresh, bytes_of("x")), Code::ok);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    fs::path shared = dir_ / "shared";
    write_text(shared, "a");
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    ASSERT_EQ(write_file_atomic(shared, bytes_of("b")), Code::ok);
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(FilesTest, AbandonedWriteLeavesOldContentAndNoTemporary) {
    fs::path target = dir_ / "keep.txt";
    write_text(target, "old");
    {
        std::unique_ptr<AtomicWriter> writer;
        ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
        ASSERT_EQ(writer->write(bytes_of("new content")), Code::ok);
        EXPECT_EQ(names_in(dir_).size(), 2u);  // the temporary exists while writing
        EXPECT_EQ(read_text(target), "old");
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(FilesTest, FailedCommitLeavesTargetAndNoTemporary) {
    // A non-empty folder cannot be replaced by a file: the rename fails.
    fs::path target = dir_ / "busy";
    fs::create_directory(target);
    write_text(target / "inside", "kept");
    {
        std::unique_ptr<AtomicWriter> writer;
        ASSERT_EQ(AtomicWriter::create(target, writer), Code::ok);
        ASSERT_EQ(writer->write(bytes_of("data")), Code::ok);
        EXPECT_EQ(writer->commit(), Code::file_error);
        EXPECT_EQ(writer->write(bytes_of("more")), Code::file_error);
    }
    EXPECT_EQ(read_text(target / "inside"), "kept");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"busy"}));
}

TEST_F(FilesTest, CreatesMissingDriveFoldersButNotHostFolders) {
    fs::path drive_target;
    ASSERT_EQ(resolve_path("c:\\sub\\T1.OUT", drive_target), Code::ok);
    ASSERT_EQ(write_file_atomic(drive_target, bytes_of("drive")), Code::ok);
    EXPECT_EQ(read_text(dir_ / "drives" / "c" / "sub" / "T1.OUT"), "drive");

    std::unique_ptr<AtomicWriter> writer;
    EXPECT_EQ(AtomicWriter::create(dir_ / "no" / "such" / "folder" / "f", writer), Code::file_error);
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(FilesTest, ReaderGivesContentInChunksAndItsSize) {
    fs::path path = dir_ / "in.bin";
    std::string content(2 * kChunkSize + 5, 'q');
    write_text(path, content);
    std::unique_ptr<FileReader> reader;
    ASSERT_EQ(FileReader::open(path, reader), Code::ok);
    EXPECT_EQ(reader->size(), content.size());
    std::vector<std::uint8_t> chunk(kChunkSize);
    std::size_t total = 0, got = 0;
    do {
        ASSERT_EQ(reader->read(chunk, got), Code::ok);
        EXPECT_LE(got, chunk.size());
        total += got;
    } while (got != 0);
    EXPECT_EQ(total, content.size());
}

TEST_F(FilesTest, ReaderRefusesWhatIsNotARegularFile) {
    fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path &path : {dir_ / "missing", dir_, fifo, fs::path("/dev/null")}) {
        std::unique_ptr<FileReader> reader;
        EXPECT_EQ(FileReader::open(path, reader), Code::file_error) << path;  // and does not hang on the FIFO
        EXPECT_EQ(reader, nullptr);
    }
}

TEST_F(FilesTest, SmallFileReadTellsWhyItFailed) {
    fs::path path = dir_ / "small";
    write_text(path, "12345");
    Bytes out;
    FileProblem problem = FileProblem::none;
    EXPECT_EQ(read_small_file(path, 5, out, problem), Code::ok);
    EXPECT_EQ(problem, FileProblem::none);
    EXPECT_EQ(out, bytes_of("12345"));
    EXPECT_EQ(read_small_file(path, 4, out, problem), Code::file_error);
    EXPECT_EQ(problem, FileProblem::too_large);
    EXPECT_EQ(read_small_file(dir_ / "missing", 4, out, problem), Code::file_error);
    EXPECT_EQ(problem, FileProblem::missing);
    EXPECT_EQ(read_small_file(dir_, 4, out, problem), Code::file_error);
    EXPECT_EQ(problem, FileProblem::unreadable);
}

}  // namespace
}  // namespace corvsec::files
