// SPDX-License-Identifier: GPL-2.0-or-later
// The steps both programs take in the same way: refusing an output that is
// the input or standard output, opening the output; initialising the
// library; the library call over the input's bytes and the output's room,
// with its endings; storing, reporting and closing the output.
//
// Each step prints the message of a failure and gives the status to end
// with, or Status::ok to go on.
#pragma once

#include <cstddef>
#include <type_traits>

#include "console.hpp"
#include "data_spans.hpp"
#include "files.hpp"
#include "plan.hpp"

namespace brikk {

// Prints `text` and gives `status`: the ending of a failed step.
Status end_with(const char* text, Status status);

// Refuses an output that is the input or what standard output writes to,
// by its name and then by the file opened, and opens (creates or empties)
// the output for `input`.
Status open_output_for(const Input& input, const FileName& output_name, File& output);

// Initialises the library.
Status initialise_library();

Status run_library_call(Program program, const Input& input, InputBytes& source, OutputRoom& room,
                        Plan& plan, int (*call)(const void*), const void* context);

// Runs `call` (the library's compress or decompress call, which gives the
// library's result code) over `source` and `room` under the fault guard,
// with the pages brought in as `plan` says. Ends with the input error when
// a page of the input could not be had or the input changed under the
// call, with the write error when a page of the output could not be
// written, and with the library's failure when the call gave an error code.
// When the output's pages failed only for lack of room on its file system,
// the plan is made again with that fact and the call runs again; `plan` is
// then the plan the call last ran under.
template <class Call>
Status call_library(Program program, const Input& input, InputBytes& source, OutputRoom& room,
                    Plan& plan, Call&& call) {
    using Target = std::remove_reference_t<Call>;
    return run_library_call(
        program, input, source, room, plan,
        [](const void* c) { return (*static_cast<const Target*>(c))(); }, &call);
}

// Stores the first `length` bytes of `room` as the output's contents,
// prints the summary line with `from` and `to`, closes the output and prints
// its name.
Status store_result(Program program, OutputRoom& room, std::size_t length, unsigned long from,
                    unsigned long to);

}  // namespace brikk
