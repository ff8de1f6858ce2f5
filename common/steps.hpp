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
#include "fault_guard.hpp"
#include "files.hpp"
#include "plan.hpp"

namespace brikk {

// Prints `text` and gives `status`: the ending of a failed step.
Status end_with(const char* text, Status status);

// Opens (or creates) the output for `input`, refusing one that is the input
// or what standard output writes to (see open_output); `holds_earlier` says
// whether it is an existing regular file, left as it is for now. Ends with:
// - 3 (cannot_open_output): the output is the input ("Output file is the
//   input file!!!") or what standard output writes to ("Output file is
//   standard output!!!"), or it cannot be opened, whether it is the input
//   cannot be told, or another run holds it ("Failed to open outfile!!!").
Status open_output_for(const Input& input, const FileName& output_name, Descriptor& output,
                       bool& holds_earlier);

// Initialises the library. Ends with:
// - 7 (init_failed): lzo_init() failed.
Status initialise_library();

// The two edges of a library call, where tests act at a known moment of a
// run: the library call is one opaque function, so "while it runs" is no
// point anyone can stop at.
enum class CallEdge {
    // The input's bytes and the output's room are ready (a mapped output
    // reserved, its watch and its guard in place), the fault guard is up
    // where either is a mapped file, and any helper started; nothing of the
    // call has run.
    starts,
    // The call has returned or faulted; the output is still as the call
    // left it (a mapped output at its reserved length, unless another
    // process changed it), and nothing has been checked.
    ended,
    // The result has been stored (written from memory, or a mapped output
    // cut to its length); the summary is not printed, the output not closed.
    stored,
};

// What a run reports at an edge. At `stored`, the room is reported as it
// was when the result went in, and `call` and `input_mapped` are not known
// (1 and false).
struct CallReport {
    CallEdge edge = CallEdge::starts;
    int call = 1;                      // 1, or 2 for the call run again
    Backing output = Backing::memory;  // what the output's room became (OutputRoom::backing)
    bool input_mapped = false;         // the input's bytes are the file's pages
    bool output_mapped = false;        // the room is the output file, mapped
    std::size_t room = 0;              // the room's size (at `stored`: the length stored)
    Fault fault = Fault::none;         // at `ended`: how the call ended
};

#if BRIKK_TEST_HOOKS
// Tests only: `hook` is called with `context` at each edge of every library
// call, on the calling thread (at `starts`, under the fault guard where
// there is one: it must touch neither span). nullptr, the default, for none. The programs are
// built without it.
using CallHook = void (*)(const CallReport& report, void* context);
void set_call_hook(CallHook hook, void* context);
#endif

using LibraryCall = int (*)(const void* context);
using KeepsResult = bool (*)(const void* context);
Status run_library_call(Program program, const Input& input, InputBytes& source, OutputRoom& room,
                        Plan& plan, LibraryCall call, KeepsResult keeps, const void* context);

// Runs `call` (the library's compress or decompress call, which gives the
// library's result code) over `source` and `room`, under the fault guard
// where either is a mapped file (memory cannot lose a page), with the
// helper bringing pages in where `plan` says, and runs it again, with the
// plan made again, when the call teaches the run one of two things:
// - the output's pages could not be written while the output kept the
//   length reserved for it (its file system could not give pages it had
//   promised): again into memory;
// - a call into a scratch room wrote a result that `keeps` (asked after a
//   call that succeeded) says is to be kept: again into a room that keeps it.
// `plan` is then the plan the call last ran under. Ends with:
// - 5 (input_error): a page of the input could not be had, or the input
//   changed during the run ("Input file error !!!");
// - 4 (output_failed): a page of the output could not be written, other
//   than for the reason above ("Error writing file NAME");
// - 6 (out_of_memory): memory for the call's second run could not be had
//   ("Can't malloc memory !!!");
// - 8 (library_error): the call gave an error code ("internal error - ...").
// On each of these the output is left empty where it was the room (in
// place), and as it was before the run where the room was memory.
template <class Call, class Keeps>
Status call_library(Program program, const Input& input, InputBytes& source, OutputRoom& room,
                    Plan& plan, Call&& call, Keeps&& keeps) {
    struct Both {
        std::remove_reference_t<Call>* call;
        std::remove_reference_t<Keeps>* keeps;
    } both{&call, &keeps};
    return run_library_call(
        program, input, source, room, plan,
        [](const void* c) { return (*static_cast<const Both*>(c)->call)(); },
        [](const void* c) { return static_cast<bool>((*static_cast<const Both*>(c)->keeps)()); },
        &both);
}

// Stores the first `length` bytes of `room` as the output's contents,
// prints the summary line with `from` and `to`, closes the output and prints
// its name. Ends with:
// - 4 (output_failed): an existing output could not be emptied, not every
//   byte could be written, or another process changed a mapped output
//   during the run ("Error writing file NAME", the output left as it was,
//   empty or short), or closing the output failed, or another process
//   changed an output written from memory ("Error outputing file NAME",
//   after the summary line).
Status store_result(Program program, OutputRoom& room, std::size_t length, unsigned long from,
                    unsigned long to);

}  // namespace brikk
