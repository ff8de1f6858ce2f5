#include "files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "container.hpp"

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

std::optional<std::uint64_t> known_size(const File& input) {
    struct stat status {};
    if (fstat(fileno(input.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

mode_t output_mode(const File& input) {
    constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    struct stat status {};
    if (fstat(fileno(input.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
        return kReadWrite;
    }
    return status.st_mode & kReadWrite;
}

File open_output(const FileName& name, mode_t mode) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return {};
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return File(stream);
}

namespace {

bool same_file(int fd, const FileName& name, bool (*also)(const struct stat&)) {
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0 || stat(name.c_str(), &named) != 0) {
        return false;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && also(opened);
}

}  // namespace

bool is_same_file(const File& input, const FileName& name) {
    return same_file(fileno(input.get()), name, [](const struct stat&) { return true; });
}

bool is_standard_output(const FileName& name) {
    return same_file(STDOUT_FILENO, name,
                     [](const struct stat& status) { return !S_ISCHR(status.st_mode); });
}

void ignore_file_size_signal() { (void)std::signal(SIGXFSZ, SIG_IGN); }

namespace {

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

bool DataArea::resize(std::size_t size) {
    if (size <= size_) {
        size_ = size;
        return true;
    }
    if (mapping_ == nullptr || from_malloc_ || size < kHugePage) {
        // A fresh area and one copy: small areas, and malloc'd ones under
        // the sanitizer.
        DataArea larger;
        if (!larger.allocate(size)) {
            return false;
        }
        if (size_ > 0) {
            std::memcpy(larger.data_, data_, size_);
        }
        std::swap(mapping_, larger.mapping_);
        std::swap(mapping_size_, larger.mapping_size_);
        std::swap(from_malloc_, larger.from_malloc_);
        std::swap(data_, larger.data_);
        std::swap(size_, larger.size_);
        return true;
    }
    const auto offset = static_cast<std::size_t>(data_ - static_cast<std::uint8_t*>(mapping_));
    if (size > SIZE_MAX - offset) {
        return false;
    }
    void* moved = mremap(mapping_, mapping_size_, offset + size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        return false;
    }
    mapping_ = moved;
    mapping_size_ = offset + size;
    data_ = static_cast<std::uint8_t*>(moved) + offset;
    size_ = size;
    madvise(data_, size_, MADV_HUGEPAGE);
    return true;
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

StreamEnd read_to_end(const File& input, DataArea& area, std::size_t& length) {
    // The area starts small and grows by its own size, at most kMaxStep at a
    // time, up to one byte more than a container can describe.
    constexpr std::size_t kFirstSize = std::size_t{1} << 20;
    constexpr std::size_t kMaxStep = std::size_t{64} << 20;
    constexpr std::size_t kLimit = std::size_t{kMaxDataSize} + 1;
    length = 0;
    for (;;) {
        if (length == area.size()) {
            if (length == kLimit) {
                return StreamEnd::too_large;
            }
            const std::size_t step = std::clamp(length, kFirstSize, kMaxStep);
            if (!area.resize(std::min(length + step, kLimit))) {
                return StreamEnd::out_of_memory;
            }
        }
        const std::size_t got =
            std::fread(area.data() + length, 1, area.size() - length, input.get());
        length += got;
        if (length < area.size()) {
            return std::ferror(input.get()) != 0 ? StreamEnd::read_error : StreamEnd::complete;
        }
    }
}

}  // namespace brikk
