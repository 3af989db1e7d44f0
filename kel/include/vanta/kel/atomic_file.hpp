// Replacing a file whole, so that no reader ever sees it half written, and reading one
// whole without waiting on what is not a file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vanta::kel {

// Writes `text` to a temporary file in the folder of `path`, flushes it to disk, renames
// it over `path` and flushes the folder, which must therefore be writable. The new file
// keeps the mode, owner and group of the file it replaces (the owner and group only where
// the process may give a file away; a new file gets 0666 less the umask). Temporary files
// of `path` that a killed save left behind are removed; those of saves still running, in
// this process or another, are not. A `path` that is a symbolic link is followed: the
// file it names is replaced and the link stays. On failure the old file is untouched, the
// temporary file removed, and std::runtime_error names the path and the cause.
void write_file_atomic(const std::string& path, const std::string& text);
// The same for a text in pieces, written one after the other.
void write_file_atomic(const std::string& path, std::span<const std::string> pieces);
void write_file_atomic(const std::string& path, std::span<const std::string_view> pieces);

// The bytes of a file read whole, in memory mapped for them alone, so that it goes back to
// the system whole when the text goes.
class FileText {
public:
    FileText() = default;
    ~FileText();
    FileText(FileText&& other) noexcept;
    FileText& operator=(FileText&& other) noexcept;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    friend FileText read_regular_file(const std::string& path, std::size_t max_size,
                                      std::string_view what);
    // Room for at least `bytes`, keeping the bytes read so far.
    void reserve(std::size_t bytes);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapped_ = nullptr;  // the mapping that holds `data_`
    std::size_t mapped_size_ = 0, room_ = 0;
};

// The whole text of the regular file at `path`, `what` it is (for example "rules file").
// It is opened without blocking, so a FIFO or a device there is refused at once instead of
// waiting for a writer or reading without end, and no more than `max_size` bytes are read
// (a larger file, or one that grows past it, is refused). A large file is read in parts on
// several threads at once: most of its cost is faulting in the memory that receives it.
// std::runtime_error naming `what` and the path when it cannot be opened or read, is not a
// regular file, or is larger.
FileText read_regular_file(const std::string& path, std::size_t max_size, std::string_view what);

}  // namespace vanta::kel
