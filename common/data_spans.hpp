// SPDX-License-Identifier: GPL-2.0-or-later
// Where the data of a run lives: the bytes the library call reads and the
// room it writes, each with the backing the run's plan gives it. A mapped
// input is the file's own pages; a mapped output is the output file itself,
// reserved at the room's size, written in place by the library and then cut
// to its final length, so the library reads the file and writes the result
// where it ends up, with no copy and no fresh memory. Memory is read with
// one read and written a step (kWriteStep, 1 MiB) a write, so that a
// waiting signal is looked for between steps. Both offer the same
// interface, so the programs ask only for "the input's bytes" and "room
// for the output".
//
// Contract:
// - The plan decides the backing; these types carry it out. Where the file
//   cannot be mapped after all (not a regular file, a mapping, the output's
//   reopening for reading and writing, its reservation or its watch fails)
//   they fall back to memory on their own and say nothing: the run is the
//   same, only its cost differs.
// - A mapped output is reopened for reading and writing through the
//   descriptor that was opened and checked, never by its name again, and
//   only when it is a regular file that this process may read.
// - What the output held: an existing output keeps it until the run has a
//   result to put in it. It is emptied as its room in place is reserved,
//   just before the call (under the EmptyOnSignal below); written from
//   memory, just before the first write; by leave_empty() where the data
//   does not shrink. A run that fails before then leaves it as it was.
// - Reservation: the output is given the length the plan reserves for it
//   (fallocate, so that a file system without room says so now, not at a
//   page in the call): the room's size, or one huge page for a scratch
//   room. From then until its final length is set, an EmptyOnSignal empties
//   it before any ending signal ends the run.
// - What it became: backing() says which backing the room has (mapped in
//   place, scratch, or memory, whatever the plan asked), at no cost, and
//   at_reserved_length() whether a mapped output still has its reserved
//   length (one look at the file). The call loop decides from these alone
//   whether a call runs again.
// - Final length: set only when the output still has the length it was
//   reserved at and, as far as the kernel can tell (see ChangeWatch), no
//   other process changed it since it was mapped; another process that
//   wrote to it, cut it, grew it or punched a hole in it meanwhile changed
//   what the run wrote, and the output is emptied instead.
// - Written from memory: a regular output has the ending signals held
//   (HeldSignals) from before it is emptied until it is closed, and is
//   written a step at a time, with a look for a waiting signal (one the
//   caller had not blocked) before each step: one that came before the
//   output was emptied lets it go as it was; one that came after empties it
//   first. At the close it must have the length and modification time the
//   writes left, and the length written; otherwise another process wrote
//   to it, cut it or grew it, and it is emptied. An overwrite at the same
//   length during the run's own writes, or within the same tick of the file
//   system's clock as their end, goes unseen. An ending signal that arrived
//   meanwhile finds it emptied when the signals are let go, after the close
//   (or after a failed write).
//
// The output's states, from open to close, and who owns SIGBUS and the
// ending signals in each (a signal at its default ends the run; the output
// is then as the state leaves it). OutputRoom's state_ is InPlace or
// WrittenFromMemory in the two states that hold a guard, and nothing
// (std::monostate) in the others:
//
//   state               the output file          SIGBUS             ending signals
//   ------------------  -----------------------  -----------------  ------------------
//   opened              as it was (a regular     default            default
//                       file locked), or empty
//                       when the run created it
//     (open_output's probe of standard output's file: a byte longer for a
//     moment, with the ending signals held)
//   memory room         as opened                default            default
//   in place, scratch   reserved, being written  EmptyOnSignal;     EmptyOnSignal
//     (InPlace)                                  the fault guard's
//                                                during a call
//   written from        emptied, then the        default (held as   held (HeldSignals);
//     memory (Written-  result a step at a time  an ending signal)  looked for before
//     FromMemory; a     (OutputRoom::store)                         each step; emptied
//     regular output only)                                          if pending
//   final length set    the result               default            default
//     (give_back)
//   closed              the result, unlocked     default            default
//
// A call over memory alone runs with no fault guard: only a mapped file
// can lose a page. A run ended by a signal leaves the output as it was
// (before it was emptied), empty, or complete (once its final length is set
// or it is closed), but for SIGKILL and the C library's signals 32 and 33
// while it is reserved (see signals.hpp). A signal the caller blocked stays
// blocked and pending, and ends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "files.hpp"
#include "memory.hpp"
#include "plan.hpp"
#include "signals.hpp"
#include "watch.hpp"

namespace brikk {

// The bytes of an input that the library call reads.
class InputBytes {
public:
    // Prepares `size` bytes of `input` from byte `offset` on: maps those the
    // file holds when the backing is mapped and the file maps, else
    // allocates memory for them. False when the memory cannot be had.
    [[nodiscard]] bool prepare(const Input& input, std::uint64_t offset, std::size_t size,
                               Backing backing);

    // Makes the prepared bytes ready for the call: reads them in one read
    // where they are not mapped, or counts the mapped bytes the file still
    // holds. Gives the number of bytes there are, which is below the
    // prepared size when the file is shorter.
    std::size_t gather(const Input& input);

    // Reads an input without a known size, standing at byte `offset`, into
    // memory that grows as bytes arrive, until its end or `most` bytes.
    StreamEnd read_stream(const Input& input, std::uint64_t offset, std::size_t most);

    // False when the file changed under the bytes used: for mapped bytes,
    // looked at now (after the call); for bytes read, at the read.
    [[nodiscard]] bool unchanged(const Input& input) const;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    [[nodiscard]] bool mapped() const { return mapping_.mapped(); }

private:
    MemoryArea area_;
    FileMapping mapping_;  // the file from its start, when mapped
    std::uint64_t offset_ = 0;
    std::size_t size_ = 0;
    bool changed_at_read_ = false;
};

// The room the library call writes the output into, and its writing out.
class OutputRoom {
public:
    // `holds_earlier`: the output is an existing regular file, which keeps
    // what it holds until the run has a result to put in it.
    OutputRoom(Descriptor& output, const FileName& name, bool holds_earlier)
        : output_(output), name_(name), holds_earlier_(holds_earlier) {}
    OutputRoom(const OutputRoom&) = delete;
    OutputRoom& operator=(const OutputRoom&) = delete;
    // A mapped output that was never stored is left empty; an output
    // written from memory is left as the run found it until its write.
    ~OutputRoom() { discard(); }

    // Room for the plan's output (its size, backing and reservation), in
    // place of any room before it (a mapped output is emptied first). A
    // mapped or scratch room is the output file, emptied and reserved (see
    // the contract above); otherwise, or where that cannot be, memory, and
    // the output is left as it is. False when the memory cannot be had.
    [[nodiscard]] bool allocate(const Plan& plan);

    // What the room became (see the contract above): its backing, and
    // whether a mapped or scratch output still has the length reserved for
    // it (no other process cut or grew it, and it was not emptied).
    [[nodiscard]] Backing backing() const;
    [[nodiscard]] bool at_reserved_length() const;

    [[nodiscard]] std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<std::uint8_t> bytes() const { return {data_, size_}; }
    [[nodiscard]] bool mapped() const { return mapping_.mapped(); }
    [[nodiscard]] const FileName& name() const { return name_; }

    // Makes the first `length` bytes the output's contents: empties an
    // existing output and writes them, or sets the final length of a mapped
    // output. False when the output could not be emptied, not every byte got
    // there, or another process changed the output (which is then emptied).
    // A regular output written from memory has the ending signals held from
    // before it is emptied until it is closed, and is written kWriteStep
    // bytes at a time, with a look for a waiting signal before each.
    [[nodiscard]] bool store(std::size_t length);

    // Gives up a mapped or scratch room, leaving the output empty; an output
    // not yet written stays as it is.
    void discard();

    // Leaves the output empty: the run has nothing to put in it (the data
    // does not shrink). False when an existing output could not be emptied.
    [[nodiscard]] bool leave_empty();

    // Closes the output, then lets the signals go; false when closing
    // failed, or when a regular output written from memory no longer stands
    // as the run's write left it (another process wrote to it, cut it or
    // grew it), or an ending signal is waiting: it is then emptied.
    [[nodiscard]] bool close();

private:
    // The states of the table above that hold something. In place (or
    // scratch): the output reopened for reading and writing, mapped
    // (mapping_) at its reserved length, emptied by an ending signal, and
    // watched, until its final length is set. Written from memory: a
    // regular output from before its first write until it is closed, the
    // ending signals held. Every other state (opened, a memory room, final
    // length set, closed, and a stream written from memory) holds nothing.
    struct InPlace {
        InPlace(int rw, std::size_t length, bool as_scratch)
            : fd(rw), reserved(length), scratch(as_scratch), empty_on_signal(rw) {}
        int fd;
        std::size_t reserved;
        bool scratch;
        EmptyOnSignal empty_on_signal;
        ChangeWatch watch;  // changes by others, from the mapping to the final length
    };
    struct WrittenFromMemory {
        explicit WrittenFromMemory(std::size_t length) : stored(length) {}
        HeldSignals held;
        std::size_t stored;                    // the length written
        std::optional<FileStamp> after_write;  // how the file stood after the write
    };

    // Unmaps the output and gives it `length` bytes; false, leaving it
    // empty, when it no longer had its reserved length or could not be set.
    bool give_back(InPlace& in_place, std::size_t length);
    static void empty(int fd);
    // Empties an output that still holds what it held before the run; false
    // when that failed.
    bool empty_earlier(int fd);
    // Writes the first `length` bytes of the room to the regular output, a
    // step at a time; false when not every byte got there, or an ending
    // signal is waiting (the output is then emptied).
    bool write_in_steps(int fd, const HeldSignals& held, std::size_t length);

    Descriptor& output_;
    const FileName& name_;
    MemoryArea area_;
    FileMapping mapping_;
    std::variant<std::monostate, InPlace, WrittenFromMemory> state_;
    bool holds_earlier_;  // what was there before the run, not yet emptied
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace brikk
