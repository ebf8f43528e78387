// A folder of one's own under the temporary folder, and the small file
// helpers the tests share.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace testsupport
{
// A fresh folder "<prefix>-XXXXXX" under $TMPDIR (else /tmp), unique to this
// object, so tests running at the same time never share a path. Removed with
// the object unless TW_KEEP_TEST_FILES=1.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "tw-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& Path() const { return _path; }
    // The path of a name inside the folder, as text.
    std::string File(const std::string& relative) const;

private:
    boost::filesystem::path _path;
};

// The whole file as bytes; "" when it cannot be read.
std::string ReadFile(const boost::filesystem::path& path);
// Writes the bytes (replacing the file), creating missing parent folders;
// throws std::runtime_error when it cannot.
void WriteFile(const boost::filesystem::path& path, const std::string& content);
// The permission bits of the path itself (not of a link's target) in octal,
// as "0640"; "missing" when there is nothing there.
std::string FileMode(const std::string& path);
// Lines without their "\n"; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text);
// The lines of the text that hold the fragment, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment);
// A file of "<name>\t<line>" lines as the lines of each name, in order.
std::map<std::string, std::vector<std::string>> LinesByName(const boost::filesystem::path& file);
} // namespace testsupport
