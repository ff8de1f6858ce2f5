// The routines driven in-process, where a second thread can change the
// files while the library call runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "brikk.hpp"
#include "data_spans.hpp"
#include "debrikk.hpp"
#include "expected.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ending {
    Status status;
    std::string out;
};

// Runs `routine` on `args` while another thread truncates `victim` to
// `keep` bytes as soon as `output` has been reserved at full length, which
// happens just before the library call.
template <class Routine>
Ending run_while_truncating(Routine routine, const std::string& input, const std::string& output,
                            std::uint64_t reserved, const fs::path& victim, std::uint64_t keep) {
    std::atomic<bool> done{false};
    std::thread truncator([&] {
        std::error_code error;
        while (!done && fs::file_size(output, error) != reserved) {
            std::this_thread::sleep_for(50us);
        }
        if (!done) {
            fs::resize_file(victim, keep);
        }
    });
    const char* const args[] = {input.c_str(), output.c_str()};
    testing::internal::CaptureStdout();
    const Status status = routine(std::span<const char* const>(args));
    const std::string out = testing::internal::GetCapturedStdout();
    done = true;
    truncator.join();
    return {status, out};
}

TEST(InProcess, AMappedInputTruncatedDuringTheCallEndsAsAShortRead) {
    ScratchFolder folder;
    Bytes block = sample_text(8 * kMiB);
    Bytes data;
    for (int i = 0; i < 24; ++i) {
        data.insert(data.end(), block.begin(), block.end());
    }
    const std::uint64_t n = data.size();
    const Bytes container = make_container(data);
    const std::string input = (folder / "data.bin").string();
    const std::string packed = (folder / "data.lzo").string();
    const std::string output = (folder / "out.bin").string();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        write_file(input, data);
        const Ending pack =
            run_while_truncating(run_brikk, input, packed, 12 + n + n / 16 + 67, input, n / 2);
        // Inside the call: a read error and an empty output. After it: the
        // whole container, as if nothing had happened.
        if (pack.status == Status::input_error) {
            EXPECT_EQ(pack.out, kInputError);
            EXPECT_EQ(fs::file_size(packed), 0u);
        } else {
            EXPECT_EQ(pack.status, Status::ok) << pack.out;
            EXPECT_TRUE(read_file(packed) == container);
        }

        write_file(packed, container);
        const Ending restore =
            run_while_truncating(run_debrikk, packed, output, n, packed, container.size() / 2);
        switch (restore.status) {
            case Status::input_error:  // inside the call
                EXPECT_EQ(restore.out, kInputError);
                EXPECT_EQ(fs::file_size(output), 0u);
                break;
            case Status::library_error:  // before the payload's size was taken
                EXPECT_EQ(restore.out, "internal error - decompression failed: -4\n");
                EXPECT_EQ(fs::file_size(output), 0u);
                break;
            default:  // after the call
                EXPECT_EQ(restore.status, Status::ok) << restore.out;
                EXPECT_TRUE(read_file(output) == data);
        }
    }
}

TEST(InProcess, TheMappedPathsServeFilesOfAnySize) {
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
        EXPECT_EQ(run_brikk(pack_args), Status::ok);
        const Bytes container = read_file(packed);
        if (!container.empty()) {
            EXPECT_EQ(run_debrikk(restore_args), Status::ok);
            EXPECT_TRUE(read_file(restored) == data);
        }
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(container.empty(), size <= 32) << "only the smallest do not shrink";
    }
    set_mapping_threshold(kDefaultMappingThreshold);
}

}  // namespace
}  // namespace brikk::test
