#include "files.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>

// Under AddressSanitizer, areas up to kExactAreaLimit come from malloc, whose
// exact bounds the sanitizer checks; a mapping is only checked to the page.
// Larger ones stay mappings so that a header announcing gigabytes costs no
// gigabytes of shadow memory.
#if defined(__SANITIZE_ADDRESS__)
#define BRIKK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIKK_ADDRESS_SANITIZER 1
#endif
#endif

namespace brikk {

bool FileName::assign(std::string_view text) {
    if (text.size() > kMaxLength) {
        text_[0] = '\0';
        length_ = 0;
        return false;
    }
    text.copy(text_, text.size());
    text_[text.size()] = '\0';
    length_ = text.size();
    return true;
}

File open_input(const FileName& name) {
    File file(std::fopen(name.c_str(), "rb"));
    struct stat status {};
    if (file && (fstat(fileno(file.get()), &status) != 0 || S_ISDIR(status.st_mode))) {
        return {};
    }
    return file;
}

File open_output(const FileName& name) { return File(std::fopen(name.c_str(), "wb")); }

bool is_same_file(const File& input, const FileName& name) {
    struct stat in {};
    struct stat out {};
    if (fstat(fileno(input.get()), &in) != 0 || stat(name.c_str(), &out) != 0) {
        return false;
    }
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

Status write_result(File& output, const FileName& name, std::span<const std::uint8_t> bytes,
                    void (*say_summary)(unsigned long, unsigned long), unsigned long from,
                    unsigned long to) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), output.get()) != bytes.size()) {
        say_write_failed(name.c_str());
        return Status::output_failed;
    }
    say_summary(from, to);
    if (!output.close()) {
        say_close_failed(name.c_str());
        return Status::output_failed;
    }
    say_output_name(name.c_str());
    return Status::ok;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
#ifdef BRIKK_ADDRESS_SANITIZER
constexpr std::size_t kExactAreaLimit = std::size_t{1} << 20;
#else
constexpr std::size_t kExactAreaLimit = 0;
#endif

}  // namespace

DataArea::~DataArea() { release(); }

void DataArea::release() {
    if (from_malloc_) {
        std::free(mapping_);
    } else if (mapping_ != nullptr) {
        munmap(mapping_, mapping_size_);
    }
    mapping_ = nullptr;
    from_malloc_ = false;
    data_ = nullptr;
    size_ = 0;
}

bool DataArea::allocate(std::size_t size) {
    static std::uint8_t empty_area[1];
    release();
    if (size < kExactAreaLimit) {
        mapping_ = std::malloc(size == 0 ? 1 : size);
        from_malloc_ = mapping_ != nullptr;
        data_ = static_cast<std::uint8_t*>(mapping_);
        size_ = from_malloc_ ? size : 0;
        return from_malloc_;
    }
    if (size == 0) {
        data_ = empty_area;
        return true;
    }
    // Large areas get room to start on a huge-page boundary.
    const bool huge = size >= kHugePage;
    const std::size_t slack = huge ? kHugePage : 0;
    if (size > SIZE_MAX - slack) {
        return false;
    }
    const std::size_t length = size + slack;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    auto* start = static_cast<std::uint8_t*>(mapping);
    if (huge) {
        const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
        start += misalignment == 0 ? 0 : kHugePage - misalignment;
        madvise(start, size, MADV_HUGEPAGE);
    }
    mapping_ = mapping;
    mapping_size_ = length;
    data_ = start;
    size_ = size;
    return true;
}

}  // namespace brikk
