#include "common/streams/FileDescriptorSource.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "common/streams/FileStreamSet.h"
#include "common/streams/SourceLedger.h"
#include "tests/support/TempFolder.h"

namespace FileDescriptorSourceTestFile
{

using testsupport::TempFolder;

namespace fs = boost::filesystem;

TEST(FileDescriptorSource, RefusedOpenGivesNotOpenAndErrno)
{
    TempFolder dir("tw-fd");
    std::ofstream((dir.Path() / "file.log").string()) << "data";
    fs::create_symlink("self.log", dir.Path() / "self.log");
    struct Case
    {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"missing.log", ENOENT},
        {"file.log/below", ENOTDIR},
        {"self.log", ELOOP},
        {"file.log", 0},
    };
    for (const Case& c : cases)
    {
        errno = EINVAL; // a stale value must not count
        std::string path = (dir.Path() / c.name).string();
        boost::iostreams::file_descriptor_source device;
        ASSERT_NO_THROW(device = misc::OpenFileDescriptorSource(path)) << c.name;
        EXPECT_EQ(device.is_open(), c.error == 0) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;

        errno = EINVAL;
        std::unique_ptr<std::istream> stream;
        ASSERT_NO_THROW(stream = misc::OpenFileByteStream(path, nullptr)) << c.name;
        EXPECT_EQ(stream != nullptr, c.error == 0) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
}

// Reads and seeks; every byte read is recorded in the run's ledger once,
// whatever name or stream reads it again.
TEST(FileDescriptorSource, ByteStreamReadsAndSeeks)
{
    TempFolder dir("tw-fd");
    std::string path = (dir.Path() / "file.log").string();
    std::ofstream(path) << "0123456789";
    SourceLedger ledger;
    std::unique_ptr<std::istream> stream = misc::OpenFileByteStream(path, &ledger);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->exceptions(), std::ios::badbit);
    char buf[4] = {};
    stream->read(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(std::streamoff(stream->tellg()), 3);
    stream->seekg(7);
    stream->read(buf, 4);
    EXPECT_EQ(stream->gcount(), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(ledger.FirstReads(), 10u);
    fs::create_hard_link(path, dir.Path() / "again.log");
    std::unique_ptr<std::istream> again = misc::OpenFileByteStream((dir.Path() / "again.log").string(), &ledger);
    again->seekg(4);
    again->read(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "4567");
    EXPECT_EQ(ledger.FirstReads(), 10u);
    again.reset();

    // The descriptor is released with the stream.
    int probe = ::dup(0);
    ::close(probe);
    stream.reset();
    int next = ::dup(0);
    EXPECT_LT(next, probe);
    ::close(next);
}

TEST(FileDescriptorSource, ReadErrorReachesTheReader)
{
    // A folder opens read-only, but reading it fails (EISDIR).
    TempFolder dir("tw-fd");
    std::unique_ptr<std::istream> bytes = misc::OpenFileByteStream(dir.Path().string(), nullptr);
    ASSERT_NE(bytes, nullptr);
    char c;
    EXPECT_THROW(bytes->read(&c, 1), std::ios_base::failure);

    FileStreamSet streams;
    streams.SetByteStream(misc::OpenFileByteStream(dir.Path().string(), nullptr));
    std::wistream* text = streams.MakeTextStream(L"UTF-8");
    ASSERT_NE(text, nullptr);
    wchar_t w;
    try
    {
        text->read(&w, 1);
        FAIL() << "no error reached the reader";
    }
    catch (const std::ios_base::failure& e)
    {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

// The stream opens its file in the ledger and closes it there with the last
// copy of its device: a file the walk read whole is forgotten then, and a
// second name of it reads nothing new; a file read in part, or opened by a
// reader that keeps it, stays.
TEST(FileDescriptorSource, TheLedgerForgetsAFileReadWholeWithItsLastStream)
{
    using Opening = SourceLedger::Opening;
    TempFolder dir("tw-fd");
    for (const char* name : {"whole.log", "part.log", "kept.log"})
        std::ofstream((dir.Path() / name).string()) << "0123456789";
    fs::create_hard_link(dir.Path() / "whole.log", dir.Path() / "whole-again.log");
    fs::create_hard_link(dir.Path() / "part.log", dir.Path() / "part-again.log");
    struct Case
    {
        const char* name;
        Opening opening;
        std::streamoff from; // read from there to the end
        uint64_t firstReads; // after it
        size_t held;         // once the stream is gone
    };
    const Case cases[] = {
        {"whole.log", Opening::kWalked, 0, 10, 0},
        {"whole-again.log", Opening::kMetBefore, 0, 10, 0},
        {"part.log", Opening::kWalked, 6, 14, 1},
        {"part-again.log", Opening::kMetBefore, 0, 20, 0},
        {"kept.log", Opening::kKept, 0, 30, 1},
    };
    SourceLedger ledger;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<std::istream> stream =
            misc::OpenFileByteStream((dir.Path() / c.name).string(), &ledger, c.opening);
        ASSERT_NE(stream, nullptr);
        stream->seekg(c.from);
        std::string rest((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest.size(), static_cast<size_t>(10 - c.from));
        EXPECT_EQ(ledger.FirstReads(), c.firstReads);
        EXPECT_EQ(ledger.Held(), 1u); // this file alone, while it is open
        stream.reset();
        EXPECT_EQ(ledger.Held(), c.held);
    }
}
} // namespace FileDescriptorSourceTestFile
