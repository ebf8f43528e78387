// How the folder walk's cost grows with the number of files. Builds trees of
// N files (all in one folder, and in folders of 1,000), walks each with the
// importer's folder reader, opening every file's byte stream once as the
// collector does, and prints the best of a few walks per size and the ratio
// of the large size to the small one: a walk that is linear in the number of
// files shows a ratio of about large/small (10 for the defaults). Nothing is
// asserted; the numbers are for reading.
//   bench_folder_walk [small count] [large count] [walks per size] [folder]
// The trees are made under the folder (default $TMPDIR or /tmp) and removed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "sbimporter/SourceReaderManager.h"

namespace fs = boost::filesystem;

namespace
{
struct Walk
{
    double seconds;
    size_t files;
};

void MakeTree(const fs::path& root, size_t count, size_t perFolder)
{
    char name[64];
    for (size_t i = 0; i < count; ++i)
    {
        const fs::path folder = perFolder ? root / std::to_string(i / perFolder) : root;
        if (i % (perFolder ? perFolder : count) == 0)
            fs::create_directories(folder);
        std::snprintf(name, sizeof name, "%07zu.log", i);
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "x\n", 2) != 2)
            throw std::runtime_error("cannot write " + (folder / name).string());
        ::close(fd);
    }
}

Walk WalkOnce(const fs::path& root)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(root);
    size_t files = 0;
    while (SourceReaderInterface::FileInterface* file = reader->NextFile())
    {
        std::istream* stream = file->OpenBinaryStream();
        if (!stream || stream->get() != 'x')
            throw std::runtime_error("cannot read " + file->GetName().string());
        ++files;
    }
    reader.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), files};
}

double BestWalk(const fs::path& root, size_t count, int walks)
{
    double best = 1e300;
    for (int i = 0; i < walks; ++i)
    {
        const Walk w = WalkOnce(root);
        if (w.files != count)
            throw std::runtime_error("walked " + std::to_string(w.files) + " files of " + std::to_string(count));
        best = std::min(best, w.seconds);
    }
    return best;
}
} // namespace

int main(int argc, char** argv)
{
    const size_t small = argc > 1 ? std::stoul(argv[1]) : 10000;
    const size_t large = argc > 2 ? std::stoul(argv[2]) : 100000;
    const int walks = argc > 3 ? std::stoi(argv[3]) : 3;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 4 ? fs::path(argv[4]) : fs::path(tmp && *tmp ? tmp : "/tmp");
    const fs::path work = base / fs::unique_path("tw-walk-%%%%-%%%%");
    struct Layout
    {
        const char* name;
        size_t perFolder; // 0: one folder
    };
    const Layout layouts[] = {{"one folder", 0}, {"folders of 1,000", 1000}};
    std::printf("%-18s %10s %10s %14s\n", "layout", "files", "best s", "us per file");
    int status = 0;
    try
    {
        for (const Layout& layout : layouts)
        {
            double seconds[2] = {0, 0};
            const size_t counts[2] = {small, large};
            for (int i = 0; i < 2; ++i)
            {
                const fs::path root = work / (std::to_string(counts[i]) + "-" + std::to_string(layout.perFolder));
                MakeTree(root, counts[i], layout.perFolder);
                seconds[i] = BestWalk(root, counts[i], walks);
                fs::remove_all(root);
                std::printf("%-18s %10zu %10.3f %14.2f\n", layout.name, counts[i], seconds[i],
                            seconds[i] * 1e6 / static_cast<double>(counts[i]));
            }
            std::printf("%-18s ratio %.1f for %.0f times the files\n", layout.name, seconds[1] / seconds[0],
                        static_cast<double>(large) / static_cast<double>(small));
        }
    }
    catch (const std::exception& e)
    {
        std::cout << "failed: " << e.what() << "\n";
        status = 1;
    }
    boost::system::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
