/*
 * Tests MappedFile, which maps a whole file or a window of it read-only, and two file writers. The
 * MappedFile tests compare mapped bytes with the file and watch /proc/self/maps for a mapping to
 * appear and vanish. They also drive window clamping, madvise hints, reopening, descriptor 0 and
 * files too large for a 32-bit length. writeWholeFile must return the count of bytes written.
 * writeOutputFile must create its output anew as a file only the owner can read or write, leave no
 * file after a short write, and leave anything already at the path, or behind a link there,
 * unchanged.
 */
#include "bytesink.h"
#include "mappedfile.h"
#include "writewholefile.h"

#include "filesizelimit.h"
#include "fileutil.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace binpatch;
using testsupport::Bytes;
using testsupport::TempDir;

namespace {

// Reports whether any line of /proc/self/maps ends with path, the column that names a mapped file,
// so tests can see an unmap really happened.
bool pathIsMapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    }
    return false;
}

// Copies bytes into a fresh sink, recording a non-fatal test failure if the write fails, and
// returns the sink for the writers under test.
ByteSink sinkOf(const Bytes& bytes)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteBytes(bytes.data(), bytes.size()));
    return sink;
}

}  // namespace

TEST(MappedFile, mapsWholeFileReadOnly)
{
    TempDir dir;
    const Bytes content = testsupport::randomBytes(10000, 3);
    testsupport::writeFile(dir.file("a"), content);
    MappedFile file;
    file.OpenAndMap(dir.file("a"));
    ASSERT_TRUE(file.IsMapped());
    EXPECT_EQ(file.FileSize(), 10000u);
    EXPECT_EQ(file.MappedLength(), 10000u);
    EXPECT_EQ(Bytes(file.MappedData(), file.MappedData() + file.MappedLength()), content);
    EXPECT_EQ(file.ByteAt(9999), content[9999]);
    EXPECT_EQ(file.CheckedByteAt(5), content[5]);
    EXPECT_TRUE(pathIsMapped(dir.file("a")));
    file.CloseMapping();
    EXPECT_FALSE(file.IsMapped());
    // After CloseMapping the kernel no longer lists the file, and FileSize reads 0.
    EXPECT_FALSE(pathIsMapped(dir.file("a")));
    EXPECT_EQ(file.FileSize(), 0u);
    file.CloseMapping();  // a second close does nothing
    EXPECT_FALSE(file.IsMapped());
}

TEST(MappedFile, emptyOrMissingFileIsNotMapped)
{
    TempDir dir;
    testsupport::writeFile(dir.file("empty"), Bytes{});
    MappedFile file;
    file.OpenAndMap(dir.file("empty"));
    EXPECT_FALSE(file.IsMapped());
    file.OpenAndMap(dir.file("missing"));
    EXPECT_FALSE(file.IsMapped());
    // Without an open file, MapWindow has nothing to map and returns false.
    EXPECT_FALSE(file.MapWindow(0, 0));  // nothing open
}

// offset and length go to MapWindow, where length 0 means the whole file; mapped is the expected
// length before the test clamps it to the bytes left after offset.
struct WindowCase
{
    uint64_t offset;
    uint32_t length;
    bool ok;
    uint32_t mapped;
};

TEST(MappedFile, windowsAreClampedToTheFileEnd)
{
    TempDir dir;
    const size_t page = MappedFile::SystemPageSize();
    // Three pages plus 100 bytes, so a window at page * 3 has only 100 bytes left and one at page
    // * 4 lies past the end.
    const Bytes content = testsupport::randomBytes(page * 3 + 100, 4);
    testsupport::writeFile(dir.file("a"), content);
    const uint32_t size = static_cast<uint32_t>(content.size());
    const WindowCase cases[] = {
        {0, 0, true, size},
        {0, 10, true, 10},
        {page, 0, true, size},  // length 0 = file size, then clamped
        {page, 1u << 30, true, size - static_cast<uint32_t>(page)},
        {page * 3, 200, true, 100},
        {page * 4, 1, false, 0},  // beyond the file
    };
    for (const auto& c : cases) {
        MappedFile file;
        file.OpenAndMap(dir.file("a"), 1);
        ASSERT_TRUE(file.IsMapped());
        EXPECT_EQ(file.MapWindow(c.offset, c.length), c.ok) << c.offset << "+" << c.length;
        // A failed window leaves nothing mapped, not even the mapping OpenAndMap made.
        EXPECT_EQ(file.IsMapped(), c.ok);
        // Expected length is the smaller of mapped and size - offset: offset page with length 0
        // starts from size and ends at size - page; offset page * 3 with length 200 ends at 100.
        EXPECT_EQ(file.MappedLength(), c.ok ? (c.mapped > size - c.offset ? size - c.offset : c.mapped) : 0u);
        if (c.ok) {
            // The first and last mapped bytes must match the file at offset and at offset + length
            // - 1.
            EXPECT_EQ(file.ByteAt(0), content[c.offset]);
            EXPECT_EQ(file.ByteAt(file.MappedLength() - 1), content[c.offset + file.MappedLength() - 1]);
        }
    }
}

TEST(MappedFile, checkedByteAtThrows)
{
    TempDir dir;
    testsupport::writeFile(dir.file("a"), std::string("xyz"));
    MappedFile file;
    try {
        // With nothing mapped, the check throws invalid_argument; once "xyz" is mapped, index 2 is
        // its last byte and index 3 throws out_of_range.
        file.CheckedByteAt(0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No view mapped");
    }
    file.OpenAndMap(dir.file("a"));
    ASSERT_TRUE(file.IsMapped());
    EXPECT_EQ(file.CheckedByteAt(2), 'z');
    try {
        file.CheckedByteAt(3);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "View is not large enough");
    }
}

TEST(MappedFile, hintsMapToAdvice)
{
    // Hints 0, 1 and 2 pick normal, sequential and random access; any other value, such as 7,
    // falls back to normal.
    EXPECT_EQ(MappedFile::AdviceForHint(0), MADV_NORMAL);
    EXPECT_EQ(MappedFile::AdviceForHint(1), MADV_SEQUENTIAL);
    EXPECT_EQ(MappedFile::AdviceForHint(2), MADV_RANDOM);
    EXPECT_EQ(MappedFile::AdviceForHint(7), MADV_NORMAL);
    TempDir dir;
    testsupport::writeFile(dir.file("a"), std::string("content"));
    // Every hint, known or not, must still give a mapping when passed as the third argument of
    // OpenAndMap.
    for (uint32_t hint : {0u, 1u, 2u, 7u}) {
        MappedFile file;
        file.OpenAndMap(dir.file("a"), 0, hint);
        EXPECT_TRUE(file.IsMapped()) << hint;
    }
}

TEST(MappedFile, reopeningReleasesTheOldMapping)
{
    TempDir dir;
    testsupport::writeFile(dir.file("first"), std::string("1111"));
    testsupport::writeFile(dir.file("second"), std::string("22"));
    MappedFile file;
    file.OpenAndMap(dir.file("first"));
    ASSERT_TRUE(file.IsMapped());
    // The checked form refuses while a file is mapped and keeps the old 4-byte mapping; the plain
    // form replaces it and unmaps the first file.
    EXPECT_FALSE(file.OpenAndMapChecked(dir.file("second")));  // refused while mapped
    EXPECT_EQ(file.MappedLength(), 4u);
    file.OpenAndMap(dir.file("second"));
    ASSERT_TRUE(file.IsMapped());
    EXPECT_EQ(file.MappedLength(), 2u);
    EXPECT_FALSE(pathIsMapped(dir.file("first")));
    file.CloseMapping();
    // Once the mapping is closed, the checked form opens again.
    EXPECT_TRUE(file.OpenAndMapChecked(dir.file("first")));
}

TEST(MappedFile, descriptorZeroIsAValidFile)
{
    TempDir dir;
    testsupport::writeFile(dir.file("a"), std::string("zero"));
    // Closing descriptor 0 makes the next open return it, since POSIX hands out the lowest free
    // descriptor; the saved copy restores it afterwards.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    {
        MappedFile file;
        file.OpenAndMap(dir.file("a"));  // gets descriptor 0
        EXPECT_TRUE(file.IsMapped());
        EXPECT_EQ(file.CheckedByteAt(0), 'z');
        file.CloseMapping();
        // fcntl fails on a closed descriptor, so this shows CloseMapping closed descriptor 0
        // instead of treating it as no descriptor.
        EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // it was closed, not leaked
    }
    ::dup2(saved, 0);
    ::close(saved);
}

TEST(MappedFile, fileBeyond32BitsIsRefusedNotTruncated)
{
    TempDir dir;
    const std::string path = dir.file("huge");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t(1) << 32) + 4096;  // sparse: costs no disk space
    // The last byte is written as 'E', so the tail window can be checked against it.
    const bool sized = ::ftruncate(fd, size) == 0 && ::pwrite(fd, "E", 1, size - 1) == 1;
    ::close(fd);
    if (!sized)
        GTEST_SKIP() << "file system refuses a sparse 4 GiB file";
    MappedFile file;
    file.OpenAndMap(path);
    // The whole file does not fit a 32-bit length, so nothing is mapped, yet FileSize holds the
    // full 64-bit size.
    EXPECT_FALSE(file.IsMapped());
    EXPECT_EQ(file.FileSize(), static_cast<uint64_t>(size));
    // An explicit window still works, also one near the end of the file.
    EXPECT_TRUE(file.MapWindow(0, 4096));
    // A window at 2^32 asking for 0x10000 bytes is clamped to the 4096 bytes left, whose last byte
    // is the 'E'.
    EXPECT_TRUE(file.MapWindow(uint64_t(1) << 32, 0x10000));
    EXPECT_EQ(file.MappedLength(), 4096u);
    EXPECT_EQ(file.ByteAt(4095), 'E');
}

TEST(WriteWholeFile, writesCreatesAndTruncates)
{
    TempDir dir;
    const Bytes big = testsupport::randomBytes(100000, 9);
    // The result is the byte count written; a later 3-byte write truncates the 100000-byte file,
    // and a null buffer of length 0 still creates an empty file.
    EXPECT_EQ(writeWholeFile(dir.file("out"), big.data(), big.size()), big.size());
    EXPECT_EQ(testsupport::readFile(dir.file("out")), big);
    const Bytes small = {1, 2, 3};
    EXPECT_EQ(writeWholeFile(dir.file("out"), small.data(), small.size()), 3u);
    EXPECT_EQ(testsupport::readFile(dir.file("out")), small);
    EXPECT_EQ(writeWholeFile(dir.file("empty"), nullptr, 0), 0u);
    EXPECT_TRUE(testsupport::fileExists(dir.file("empty")));
}

TEST(WriteWholeFile, missingDirectoryGivesZero)
{
    TempDir dir;
    const Bytes data = {1};
    // The file cannot be created, so no bytes are written and the count is 0.
    EXPECT_EQ(writeWholeFile(dir.file("no/such/dir/file"), data.data(), data.size()), 0u);
}

TEST(WriteWholeFile, fullDiskIsAShortCount)
{
    // stdio buffers a small write, so only the flush at close meets the full device.
    const Bytes data(100, 0x41);
    // /dev/full opens but its writes fail for lack of space, so both the small buffered write and
    // the 1 MiB one report fewer bytes than given.
    EXPECT_LT(writeWholeFile("/dev/full", data.data(), data.size()), data.size());
    const Bytes big(1 << 20, 0x42);
    EXPECT_LT(writeWholeFile("/dev/full", big.data(), big.size()), big.size());
}

TEST(WriteOutputFile, writesTheWholeSink)
{
    TempDir dir;
    const Bytes data = testsupport::randomBytes(100000, 4);
    EXPECT_TRUE(writeOutputFile(dir.file("out").c_str(), sinkOf(data)));
    EXPECT_EQ(testsupport::readFile(dir.file("out")), data);
}

// The file-size limit cuts the write short; the child reports what is left at the path.
TEST(WriteOutputFile, shortWriteLeavesNoFile)
{
    TempDir dir;
    const std::string path = dir.file("out");
    const Bytes data = testsupport::randomBytes(100000, 5);
    // The lambda runs under a 1000-byte file-size limit and reports 1 if writeOutputFile claimed
    // success plus 2 if a file stayed at the path; the expected 0 means the write failed and
    // removed its partial output.
    const int status = testsupport::runWithFileSizeLimit(1000, [&] {
        const bool written = writeOutputFile(path.c_str(), sinkOf(data));
        return (written ? 1 : 0) | (testsupport::fileExists(path) ? 2 : 0);
    });
    EXPECT_EQ(status, 0);
}

// Only a regular file is taken away: a link named as output, whose target cannot be created,
// stays where it was.
TEST(WriteOutputFile, failedWriteThroughALinkKeepsTheLink)
{
    TempDir dir;
    const std::string link = dir.file("out");
    // The link points into a directory that does not exist, so the write cannot create its target.
    ASSERT_EQ(::symlink(dir.file("no/such/dir/file").c_str(), link.c_str()), 0);
    EXPECT_FALSE(writeOutputFile(link.c_str(), sinkOf({1, 2, 3})));
    struct stat status;
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    // lstat, not stat, so the link itself is inspected rather than its missing target.
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

namespace {

// What stands at the output path before the write, made in dir; "victim" is a file of someone
// else's that a link there leads to.
struct Occupant
{
    const char* name;
    // Builds the occupant inside dir, asserting on each failing system call.
    void (*make)(const TempDir& dir);
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Occupant& occupant, std::ostream* os)
{
    *os << occupant.name;
}

// Fixed content shared by the victim file and the plain-file occupant, so any write to either
// shows as changed bytes.
const Bytes VICTIM_BYTES = testsupport::randomBytes(3000, 7);

void makeVictim(const TempDir& dir)
{
    testsupport::writeFile(dir.file("victim"), VICTIM_BYTES);
    // Mode 0640 differs from the 0600 a fresh output gets, so a replaced file would show in
    // st_mode.
    ASSERT_EQ(::chmod(dir.file("victim").c_str(), 0640), 0);
}

// Absolute, relative and dangling symlinks, and a hard link sharing victim's inode, each test that
// the writer neither follows nor reuses an existing name.
const Occupant OCCUPANTS[] = {
    {"file", [](const TempDir& dir) { testsupport::writeFile(dir.file("out"), VICTIM_BYTES); }},
    {"empty_file", [](const TempDir& dir) { testsupport::writeFile(dir.file("out"), Bytes()); }},
    {"link_to_a_file",
     [](const TempDir& dir) {
         makeVictim(dir);
         ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("out").c_str()), 0);
     }},
    {"relative_link_to_a_file",
     [](const TempDir& dir) {
         makeVictim(dir);
         ASSERT_EQ(::symlink("victim", dir.file("out").c_str()), 0);
     }},
    // Following it would make a file at a place of someone else's choosing.
    {"link_to_no_file", [](const TempDir& dir) { ASSERT_EQ(::symlink("victim", dir.file("out").c_str()), 0); }},
    {"hard_link_to_a_file",
     [](const TempDir& dir) {
         makeVictim(dir);
         ASSERT_EQ(::link(dir.file("victim").c_str(), dir.file("out").c_str()), 0);
     }},
};

// A snapshot of a path taken without following links: lstat data, a link's target text, or a
// regular file's bytes.
struct Observed
{
    bool exists = false;
    struct stat status = {};
    std::string linkTarget;
    Bytes bytes;
};

Observed observe(const std::string& path)
{
    Observed o;
    // A missing path leaves exists false and status zeroed, so two absent snapshots compare equal.
    o.exists = ::lstat(path.c_str(), &o.status) == 0;
    if (o.exists && S_ISLNK(o.status.st_mode)) {
        char target[4096];
        // readlink does not terminate its text, so only n bytes are kept; on failure the target
        // stays empty.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        o.linkTarget.assign(target, n > 0 ? size_t(n) : 0);
    } else if (o.exists) {
        // Through a hard link these bytes are also victim's, so a write through either name shows
        // in both snapshots.
        o.bytes = testsupport::readFile(path);
    }
    return o;
}

void expectSame(const Observed& before, const Observed& after, const std::string& what)
{
    EXPECT_EQ(after.exists, before.exists) << what;
    // Inode and link count reveal a file replaced by a new one or a hard link broken by unlinking;
    // bytes and link target reveal writes and retargeting.
    EXPECT_EQ(after.status.st_ino, before.status.st_ino) << what;
    EXPECT_EQ(after.status.st_mode, before.status.st_mode) << what;
    EXPECT_EQ(after.status.st_nlink, before.status.st_nlink) << what;
    EXPECT_EQ(after.linkTarget, before.linkTarget) << what;
    EXPECT_TRUE(after.bytes == before.bytes) << what;
}

class WriteOutputFileOccupied : public ::testing::TestWithParam<Occupant>
{ };

}  // namespace

// The output is made new by the write: nothing already at its name is opened, written, truncated
// or removed, and neither is what a link there leads to.
TEST_P(WriteOutputFileOccupied, failsAndLeavesWhatStandsThere)
{
    TempDir dir;
    GetParam().make(dir);
    // Both paths are snapshotted before the write; victim may not exist, which its snapshot
    // records as absent.
    const Observed out = observe(dir.file("out"));
    const Observed victim = observe(dir.file("victim"));
    ASSERT_TRUE(out.exists);
    // Writing over an occupied name must fail.
    EXPECT_FALSE(writeOutputFile(dir.file("out").c_str(), sinkOf(testsupport::randomBytes(5000, 8))));
    expectSame(out, observe(dir.file("out")), "at the output name");
    expectSame(victim, observe(dir.file("victim")), "the file a link leads to");
}

// Each instance is named after its occupant.
INSTANTIATE_TEST_SUITE_P(Occupants, WriteOutputFileOccupied, ::testing::ValuesIn(OCCUPANTS),
                         [](const ::testing::TestParamInfo<Occupant>& info) { return std::string(info.param.name); });

// Made new, and the caller's alone until it gives the file its rights.
TEST(WriteOutputFile, makesAPrivateFile)
{
    TempDir dir;
    // Umask 0 lets every permission bit the writer asks for through, so the mode seen is the
    // writer's own; the old mask is restored before any assertion can end the test.
    const mode_t old = ::umask(0);
    const bool written = writeOutputFile(dir.file("out").c_str(), sinkOf({1, 2, 3}));
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat status;
    ASSERT_EQ(::lstat(dir.file("out").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Owner read and write only, with no other permission or special bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}
