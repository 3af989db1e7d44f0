// Files for tests: a temporary folder that goes with its object, and whole-file reads and
// writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vanta::kel::testbed {

// A fresh folder under the system's temporary folder, named `<prefix>-XXXXXX`, removed with
// everything in it (a folder a test made read-only too) when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kel-test");
    // The same under the folder `under` instead.
    TempDir(const std::string& prefix, const std::filesystem::path& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// While it lives, no file of this process can grow beyond `bytes`: a write past it fails
// (EFBIG) as a write to a full disk does. The limit before is restored when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uintmax_t before_cur_ = 0, before_max_ = 0;
};

// The whole file, or empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace vanta::kel::testbed
