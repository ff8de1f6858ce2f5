// SPDX-License-Identifier: GPL-2.0-or-later
// The steps both programs share, with their endings.
#include "steps.hpp"

#include <algorithm>
#include <optional>

#include <lzo/lzoconf.h>

#include "fault_guard.hpp"
#include "helper.hpp"

namespace brikk {
namespace {

#if BRIKK_TEST_HOOKS
CallHook call_hook = nullptr;
void* call_hook_context = nullptr;
#endif

// Tests: what the run reports at an edge of its call.
void report([[maybe_unused]] const CallReport& what) {
#if BRIKK_TEST_HOOKS
    if (call_hook != nullptr) {
        call_hook(what, call_hook_context);
    }
#endif
}

}  // namespace

#if BRIKK_TEST_HOOKS
void set_call_hook(CallHook hook, void* context) {
    call_hook = hook;
    call_hook_context = context;
}
#endif

Status end_with(const char* text, Status status) {
    say(text);
    return status;
}

Status open_output_for(const Input& input, const FileName& output_name, Descriptor& output,
                       bool& holds_earlier) {
    switch (open_output(output_name, output_mode(input.status), input, output, holds_earlier)) {
        case OutputOpen::opened:
            return Status::ok;
        case OutputOpen::is_input:
            return end_with(msg::kOutputIsInput, Status::cannot_open_output);
        case OutputOpen::is_standard_output:
            return end_with(msg::kOutputIsStandardOutput, Status::cannot_open_output);
        case OutputOpen::failed:
        case OutputOpen::in_use:
            break;
    }
    return end_with(msg::kCannotOpenOutput, Status::cannot_open_output);
}

Status initialise_library() {
    if (lzo_init() != LZO_E_OK) {
        return end_with(msg::kInitFailed, Status::init_failed);
    }
    return Status::ok;
}

Status run_library_call(Program program, const Input& input, InputBytes& source, OutputRoom& room,
                        Plan& plan, LibraryCall call, KeepsResult keeps, const void* context) {
    int result = LZO_E_OK;
    Fault fault = Fault::none;
    for (int call_count = 1;; ++call_count) {
        CallReport at{CallEdge::starts, call_count,    room.backing(),
                      source.mapped(),  room.mapped(), room.size()};
        {
            // Only a mapped file can lose a page under the call.
            std::optional<FaultGuard> guard;
            if (source.mapped() || room.mapped()) {
                guard.emplace(source.bytes(), room.bytes());
            }
            std::optional<Helper> helper;
            if (plan.helper) {
                helper.emplace(source.bytes(),
                               room.bytes().first(std::min(plan.helper_output, room.size())),
                               plan.helper_input_from_end);
                if (helper->started()) {
                    helper->wait_for_start();
                } else {
                    plan = plan_again(plan, Learnt::helper_failed);
                }
            }
            const auto run = [&] {
                report(at);
                result = call(context);
            };
            if (guard) {
                fault = guarded(run);
            } else {
                run();
            }
        }
        at.edge = CallEdge::ended;
        at.fault = fault;
        report(at);
        // What the call taught the run, judged by what the room became: a
        // mapped output that faulted at its reserved length met a file
        // system that could not give the pages it had promised; a result
        // in a room that stayed scratch (not one that fell back to memory,
        // which holds the result itself) is to be kept after all.
        std::optional<Learnt> learnt;
        if (fault == Fault::output && room.at_reserved_length()) {
            learnt = Learnt::output_faulted;
        } else if (fault == Fault::none && result == LZO_E_OK &&
                   room.backing() == Backing::scratch && keeps(context)) {
            learnt = Learnt::misjudged;
        }
        if (!learnt) {
            break;
        }
        plan = plan_again(plan, *learnt);
        // Ends with 6: no memory for the call run again.
        if (!room.allocate(plan)) {
            room.discard();
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
    }

    // Ends with 5: a lost page of the input, or an input changed during the run.
    if (fault == Fault::input || !source.unchanged(input)) {
        room.discard();
        return end_with(msg::kInputError, Status::input_error);
    }
    // Ends with 4: a page of the output could not be written.
    if (fault == Fault::output) {
        room.discard();
        say_write_failed(room.name().c_str());
        return Status::output_failed;
    }
    // Ends with 8: the library's error code.
    if (result != LZO_E_OK) {
        room.discard();
        say_library_failed(program, result);
        return Status::library_error;
    }
    return Status::ok;
}

Status store_result(Program program, OutputRoom& room, std::size_t length, unsigned long from,
                    unsigned long to) {
    // What the room was as the result went in: storing unmaps it.
    const Backing backing = room.backing();
    const bool mapped = room.mapped();
    // Ends with 4: not every byte written, or the output changed by another.
    if (!room.store(length)) {
        say_write_failed(room.name().c_str());
        return Status::output_failed;
    }
    report({CallEdge::stored, 1, backing, false, mapped, length});
    say_summary(program, from, to);
    // Ends with 4: the close failed, or the output changed by another.
    if (!room.close()) {
        say_close_failed(room.name().c_str());
        return Status::output_failed;
    }
    say_output_name(room.name().c_str());
    return Status::ok;
}

}  // namespace brikk
