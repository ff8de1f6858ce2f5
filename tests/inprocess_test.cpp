// SPDX-License-Identifier: GPL-2.0-or-later
// The routines driven in-process, where a second thread can change the
// files while the library call runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "brikk.hpp"
#include "debrikk.hpp"
#include "expected.hpp"
#include "memory.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ending {
    Status status;
    std::string out;
    bool meddled = false;  // the other thread acted before the routine ended
};

using Routine = Status (*)(std::span<const char* const>);

// Runs `routine` from `input` to `output` while another thread does
// `meddle` as soon as `output` has been reserved at `reserved` bytes, which
// happens just before the library call. `meddle` is told when the routine
// has ended, and gives false when it could not act in time.
using Meddle = std::function<bool(const std::atomic<bool>& done)>;
Ending run_while(Routine routine, const std::string& input, const std::string& output,
                 std::uint64_t reserved, const Meddle& meddle) {
    std::atomic<bool> done{false};
    bool meddled = false;
    std::thread other([&] {
        std::error_code error;
        while (!done && fs::file_size(output, error) != reserved) {
            std::this_thread::sleep_for(20us);
        }
        meddled = !done && meddle(done);
    });
    const char* const args[] = {input.c_str(), output.c_str()};
    testing::internal::CaptureStdout();
    const Status status = routine(std::span<const char* const>(args));
    const std::string out = testing::internal::GetCapturedStdout();
    done = true;
    other.join();
    return {status, out, meddled};
}

// Waits until the call has written the page of `path` at `offset` (it is
// reserved as zeros), so that a change made then is one to what the call
// wrote; false when the routine ended first.
bool once_written(const fs::path& path, std::uint64_t offset, const std::atomic<bool>& done) {
    const int fd = open(path.c_str(), O_RDONLY);
    Bytes page(4096);
    bool written = false;
    while (fd >= 0 && !done && !written) {
        written = pread(fd, page.data(), page.size(), static_cast<off_t>(offset)) > 0 &&
                  std::any_of(page.begin(), page.end(), [](std::uint8_t b) { return b != 0; });
        if (!written) {
            std::this_thread::sleep_for(50us);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return written && !done;
}

// The address space the process holds now, in bytes (VmSize).
rlim_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        }
    }
    return RLIM_INFINITY;
}

// Overwrites `length` bytes of `path` at `offset` in place.
void rewrite_in_place(const fs::path& path, std::uint64_t offset, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    const Bytes other(length, 0x5A);
    ASSERT_EQ(pwrite(fd, other.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    close(fd);
}

// Overwrites `length` bytes in place and puts the modification time back,
// as a tool that keeps time stamps does: the size and the time tell nothing.
void rewrite_keeping_time(const fs::path& path, std::uint64_t offset, std::size_t length) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    rewrite_in_place(path, offset, length);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Cuts the file to nothing and gives it its length back: the same length,
// the data gone.
void cut_and_regrow(const fs::path& path) {
    const auto length = fs::file_size(path);
    fs::resize_file(path, 0);
    fs::resize_file(path, length);
}

// Punches a hole of `length` bytes at `offset`, keeping the length.
void punch_hole(const fs::path& path, std::uint64_t offset, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(length)),
              0);
    close(fd);
}

void append(const fs::path& path, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const Bytes more(length, 0x33);
    ASSERT_EQ(write(fd, more.data(), length), static_cast<ssize_t>(length));
    close(fd);
}

// 192 MiB of text take long enough that the other thread acts inside the call.
Bytes large_text() {
    const Bytes block = sample_text(8 * kMiB);
    Bytes data;
    for (int i = 0; i < 24; ++i) {
        data.insert(data.end(), block.begin(), block.end());
    }
    return data;
}

// Both ways a run can go: with the helper bringing pages in, and without.
class OtherProcesses : public ::testing::TestWithParam<HelperUse> {
protected:
    void SetUp() override { set_helper_use(GetParam()); }
    void TearDown() override { set_helper_use(HelperUse::automatic); }
};

INSTANTIATE_TEST_SUITE_P(Helper, OtherProcesses,
                         ::testing::Values(HelperUse::always, HelperUse::never),
                         [](const auto& param_info) {
                             return param_info.param == HelperUse::always ? "On" : "Off";
                         });

TEST_P(OtherProcesses, FilesChangedDuringTheCallAreReportedNeverStored) {
    SKIP_IN_PORTABLE_BUILD("mapped files, change notification");
    ScratchFolder folder;
    const Bytes data = large_text();
    const std::uint64_t n = data.size();
    const Bytes container = make_container(data);
    const std::uint64_t c = container.size();
    const std::uint64_t worst = 12 + n + n / 16 + 67;
    const fs::path text = folder / "data.bin";
    const fs::path packed = folder / "data.lzo";
    const fs::path restored = folder / "out.bin";

    // A cut made while the call runs may meet the call first: its pages
    // fault, and the run writes its result from memory after all, whole.
    enum class Expect { input_error, write_error, write_error_or_result };
    const struct {
        const char* what;
        std::uint64_t reserved;
        std::function<void()> meddle;
        Expect expect;
        bool compress;  // brikk from text to packed, else debrikk from packed to restored
        // Changes to what the call wrote: made once its first page is
        // written (a change before it writes is written over).
        bool once_written = false;
    } cases[] = {
        // clang-format off
        {"brikk, input cut by less than a page", worst, [&] { fs::resize_file(text, n - 100); }, Expect::input_error, true},
        {"brikk, input cut in half", worst, [&] { fs::resize_file(text, n / 2); }, Expect::input_error, true},
        {"brikk, input rewritten in place", worst, [&] { rewrite_in_place(text, n / 2, 4096); }, Expect::input_error, true},
        {"brikk, input appended to", worst, [&] { append(text, 5000); }, Expect::input_error, true},
        {"brikk, input rewritten in place, then grown", worst, [&] { rewrite_in_place(text, n / 2, 4096); append(text, 1); }, Expect::input_error, true},
        {"brikk, input rewritten in place, its time put back", worst, [&] { rewrite_keeping_time(text, n / 2, 4096); }, Expect::input_error, true},
        {"brikk, output cut in half", worst, [&] { fs::resize_file(packed, worst / 2); }, Expect::write_error, true},
        {"brikk, output cut and regrown", worst, [&] { cut_and_regrow(packed); }, Expect::write_error_or_result, true, true},
        {"brikk, output overwritten", worst, [&] { rewrite_in_place(packed, 0, 64 * kKiB); }, Expect::write_error, true, true},
        {"brikk, hole punched in the output", worst, [&] { punch_hole(packed, 0, 64 * kKiB); }, Expect::write_error, true, true},
        {"debrikk, container rewritten in place", n, [&] { rewrite_in_place(packed, c / 2, 4096); }, Expect::input_error, false},
        {"debrikk, container appended to", n, [&] { append(packed, 5000); }, Expect::input_error, false},
        {"debrikk, container rewritten in place, then grown", n, [&] { rewrite_in_place(packed, c / 2, 4096); append(packed, 1); }, Expect::input_error, false},
        {"debrikk, output cut within its last page", n, [&] { fs::resize_file(restored, n - 100); }, Expect::write_error, false},
        {"debrikk, container rewritten in place, its time put back", n, [&] { rewrite_keeping_time(packed, c / 2, 4096); }, Expect::input_error, false},
        {"debrikk, output cut in half", n, [&] { fs::resize_file(restored, n / 2); }, Expect::write_error, false},
        {"debrikk, output cut and regrown", n, [&] { cut_and_regrow(restored); }, Expect::write_error_or_result, false, true},
        {"debrikk, output overwritten", n, [&] { rewrite_in_place(restored, 0, 64 * kKiB); }, Expect::write_error, false, true},
        {"debrikk, hole punched in the output", n, [&] { punch_hole(restored, 0, 64 * kKiB); }, Expect::write_error, false, true},
        // clang-format on
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(text, data);
        write_file(packed, container);
        // No output is left from the case before, whose length could be
        // taken for the reservation.
        const fs::path& output = k.compress ? packed : restored;
        fs::remove(output);
        const Ending ending =
            run_while(k.compress ? run_brikk : run_debrikk, (k.compress ? text : packed).string(),
                      output.string(), k.reserved, [&](const std::atomic<bool>& done) {
                          if (k.once_written && !once_written(output, k.compress ? 12 : 0, done)) {
                              return false;
                          }
                          k.meddle();
                          return true;
                      });
        ASSERT_TRUE(ending.meddled) << "the run ended before the change could be made";
        switch (k.expect) {
            case Expect::input_error:
                EXPECT_EQ(ending.out, kInputError);
                EXPECT_EQ(ending.status, Status::input_error);
                EXPECT_EQ(fs::file_size(output), 0u);
                break;
            case Expect::write_error_or_result:
                if (ending.status == Status::ok) {
                    EXPECT_TRUE(read_file(output) == (k.compress ? container : data));
                    break;
                }
                [[fallthrough]];
            case Expect::write_error: {
                EXPECT_EQ(ending.out, "Error writing file " + output.string() + "\n");
                EXPECT_EQ(ending.status, Status::output_failed);
                // Emptied; a length given back by the other thread after the
                // run emptied the output holds zeros, nothing of the result.
                const Bytes left = read_file(output);
                EXPECT_TRUE(
                    std::all_of(left.begin(), left.end(), [](std::uint8_t b) { return b == 0; }))
                    << left.size() << " bytes left";
                break;
            }
        }
    }
}

TEST_P(OtherProcesses, PagesTheFileSystemCannotGiveAfterAllAreWrittenFromMemory) {
    SKIP_IN_PORTABLE_BUILD("the output reserved and mapped");
    // The output's reserved room is taken from under it (a hole punched in
    // its second half and the file system filled), as on a file system that
    // promised room it has not got: the mapped store faults while the output
    // keeps its length, and the run writes its result from memory instead.
    // Once the output has been emptied the filler goes, leaving room for
    // the result.
    ScratchFolder folder;
    const SmallFileSystem small(folder / "small", "48m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
    }
    Bytes data;
    const Bytes block = sample_text(8 * kMiB);
    for (int i = 0; i < 4; ++i) {
        data.insert(data.end(), block.begin(), block.end());
    }
    const Bytes container = make_container(data);
    const std::uint64_t n = data.size();
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);
    const fs::path filler = folder / "small/filler";

    const struct {
        const char* what;
        Routine routine;
        fs::path input;
        fs::path output;
        std::uint64_t reserved;
        std::uint64_t written;  // what the call writes
        Bytes result;
    } cases[] = {
        {"brikk", run_brikk, folder / "data.bin", folder / "small/data.lzo", 12 + n + n / 16 + 67,
         container.size(), container},
        {"debrikk", run_debrikk, folder / "data.lzo", folder / "small/data.bin", n, n, data},
    };
    for (const auto& c : cases) {
        for (const bool memory_runs_out : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (memory_runs_out ? ", no memory for the second call" : ""));
            if (memory_runs_out && !kMemoryLimitsWork) {
                std::cout << "case skipped (no memory limit under the sanitizers)\n";
                continue;
            }
            const auto take_the_room = [&](const std::atomic<bool>& done) {
                if (memory_runs_out) {
                    // Less address space than the run holds now: the output's
                    // mapping, given back, leaves too little for its memory.
                    struct rlimit limit {};
                    getrlimit(RLIMIT_AS, &limit);
                    limit.rlim_cur = address_space() - c.reserved / 2;
                    EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
                }
                const int fd = open(c.output.c_str(), O_RDWR);
                const auto from = static_cast<off_t>(c.written / 2);
                EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from,
                                    static_cast<off_t>(c.reserved) - from),
                          0);
                close(fd);
                // All the room that is left, quickly, before the call reaches
                // the hole: a MiB at a time, then a page at a time.
                const int fill = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
                off_t filled = 0;
                for (const off_t step : {off_t{1} << 20, off_t{4096}}) {
                    while (fallocate(fill, 0, filled, step) == 0) {
                        filled += step;
                    }
                }
                close(fill);
                std::error_code error;
                while (!done && fs::file_size(c.output, error) != 0) {
                    std::this_thread::sleep_for(20us);
                }
                fs::remove(filler);
                return true;
            };
            if (!memory_runs_out) {
                const Ending ending = run_while(c.routine, c.input.string(), c.output.string(),
                                                c.reserved, take_the_room);
                ASSERT_TRUE(ending.meddled) << "the run ended before its room could be taken";
                EXPECT_EQ(ending.status, Status::ok) << ending.out;
                EXPECT_TRUE(read_file(c.output) == c.result);
            } else {
                // In a child of its own, whose address space can be limited.
                (void)std::fflush(nullptr);
                const pid_t child = fork();
                if (child == 0) {
                    struct rlimit limit {};
                    getrlimit(RLIMIT_AS, &limit);
                    const rlim_t unlimited = limit.rlim_cur;
                    const Ending ending = run_while(c.routine, c.input.string(), c.output.string(),
                                                    c.reserved, take_the_room);
                    limit.rlim_cur = unlimited;
                    setrlimit(RLIMIT_AS, &limit);
                    _exit(!ending.meddled              ? 100
                          : ending.out != kOutOfMemory ? 101
                                                       : exit_code(ending.status));
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
                EXPECT_NE(WEXITSTATUS(status), 100)
                    << "the run ended before its room could be taken";
                EXPECT_NE(WEXITSTATUS(status), 101) << "not the out-of-memory message";
                EXPECT_EQ(WEXITSTATUS(status), exit_code(Status::out_of_memory));
                EXPECT_EQ(fs::file_size(c.output), 0u);
            }
            fs::remove(c.output);
        }
    }
}

TEST(InProcess, TheMappedPathsServeFilesOfAnySize) {
    SKIP_IN_PORTABLE_BUILD("mapped files");
    // With the threshold at 0 every regular file is mapped: the smallest
    // inputs and outputs take the same paths as large ones.
    ScratchFolder folder;
    set_mapping_threshold(0);
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{4095}, std::size_t{4096},
                             std::size_t{4097}, 300 * kKiB}) {
        SCOPED_TRACE(size);
        const Bytes data = sample_text(size);
        write_file(folder / "data.bin", data);
        const std::string input = (folder / "data.bin").string();
        const std::string packed = (folder / "data.lzo").string();
        const std::string restored = (folder / "out.bin").string();
        const char* const pack_args[] = {input.c_str(), packed.c_str()};
        const char* const restore_args[] = {packed.c_str(), restored.c_str()};
        testing::internal::CaptureStdout();
        // Each run maps its input and its output.
        const std::size_t before = files_mapped();
        EXPECT_EQ(run_brikk(pack_args), Status::ok);
        EXPECT_EQ(files_mapped(), before + 2) << "brikk mapped its input and its output";
        const Bytes container = read_file(packed);
        if (!container.empty()) {
            EXPECT_EQ(run_debrikk(restore_args), Status::ok);
            EXPECT_EQ(files_mapped(), before + 4) << "debrikk mapped its input and its output";
            EXPECT_TRUE(read_file(restored) == data);
        }
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(container.empty(), size <= 32) << "only the smallest do not shrink";
    }
    set_mapping_threshold(kDefaultMappingThreshold);
}

}  // namespace
}  // namespace brikk::test
