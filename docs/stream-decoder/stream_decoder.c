/* SPDX-License-Identifier: 0BSD */
/* Copyright the brikk authors.

   Permission to use, copy, modify, and/or distribute this software for any
   purpose with or without fee is hereby granted.

   THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
   WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
   MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
   ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
   WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
   ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
   OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE. */
/* The LZO1X stream decoder described in ../lzo1x-stream.md, whose section
   names the comments below use. Lengths and distances are counted in
   unsigned long (at least 32 bits), so the decoder is the same where int
   has 16 bits.

   The comments that begin with @ are ACSL, the contracts Frama-C's WP
   proves: for every input, no read or write leaves the buffers the caller
   gave, in place no write reaches the stream's unread bytes, no arithmetic
   overflows, and each helper gives what it says it gives (see "What is
   proved" in the stream page). They say in logic what the comment above
   each function says in words.

   Built with BRIKK_STREAM_NO_LIBC defined, the decoder calls nothing at
   all: it copies long literal runs with a loop of its own instead of the
   C library's memmove (see move_bytes), and the whole file is proved. */
#include <limits.h>
#ifndef BRIKK_STREAM_NO_LIBC
#include <string.h>
#endif

#include "stream_decoder.h"

/* Every byte the decoder reads of the stream or of the room, and every
   byte it writes there, goes through BRIKK_STREAM_READ and
   BRIKK_STREAM_WRITE (memmove through BRIKK_STREAM_MEMMOVE). A build of
   the decoder leaves them the plain reads, writes and call they stand
   for; check_decoder.c defines its own before it includes this file, to
   see in place every write into a byte of the stream not yet read. */
#ifndef BRIKK_STREAM_READ
#define BRIKK_STREAM_READ(at) (*(at))
#endif
#ifndef BRIKK_STREAM_WRITE
#define BRIKK_STREAM_WRITE(at, byte) (*(at) = (byte))
#endif
#ifndef BRIKK_STREAM_MEMMOVE
#define BRIKK_STREAM_MEMMOVE(to, from, count) memmove(to, from, count)
#endif

/* The decoder's state: where it reads and writes. In place, the stream is
   the last in_len bytes of the room (in == out + gap), and no write may
   reach the stream's next unread byte, out[gap + ip]. */
struct decoder {
    const unsigned char *in;
    size_t in_len;
    size_t ip; /* bytes of the stream read */
    unsigned char *out;
    size_t out_cap;
    size_t op; /* bytes of data written */
    int in_place;
    size_t gap; /* in place: out_cap - in_len */
};

/* A sound state: the stream and the room are the caller's, valid and apart
   from the state itself, and neither place is past the end of its buffer.
   Apart, the stream and the room do not overlap; in place, the stream ends
   the room and what is written lies wholly before its unread bytes. Every
   helper needs it and keeps it. */
/*@ predicate sound(struct decoder *d) =
      \valid(d) && d->ip <= d->in_len && d->op <= d->out_cap &&
      \valid_read(d->in + (0 .. d->in_len - 1)) && \valid(d->out + (0 .. d->out_cap - 1)) &&
      \separated(d, d->in + (0 .. d->in_len - 1)) && \separated(d, d->out + (0 .. d->out_cap - 1)) &&
      (d->in_place == 0 ==> \separated(d->in + (0 .. d->in_len - 1), d->out + (0 .. d->out_cap - 1))) &&
      (d->in_place != 0 ==> d->in == d->out + d->gap && d->gap + d->in_len == d->out_cap &&
                            d->op <= d->gap + d->ip);
*/

/* Where writing must stop: the room's end, or, in place, the stream's next
   unread byte. */
/*@ logic integer fence(struct decoder *d) = d->in_place != 0 ? d->gap + d->ip : d->out_cap; */

/* True when at least `count` more bytes of the stream can be read. */
/*@ requires sound(d);
    assigns \nothing;
    ensures \result != 0 <==> count <= d->in_len - d->ip;
*/
static int input_has(const struct decoder *d, unsigned long count)
{
    return count <= d->in_len - d->ip;
}

/* True when at least `count` more bytes fit the room. */
/*@ requires sound(d);
    assigns \nothing;
    ensures \result != 0 <==> count <= d->out_cap - d->op;
*/
static int output_has(const struct decoder *d, unsigned long count)
{
    return count <= d->out_cap - d->op;
}

/* How many bytes can be written before the fence: at the room's end, or,
   in place, at the stream's next unread byte. */
/*@ requires sound(d);
    assigns \nothing;
    ensures \result == fence(d) - d->op;
*/
static size_t writable(const struct decoder *d)
{
    return (d->in_place ? d->gap + d->ip : d->out_cap) - d->op;
}

/* The next byte of the stream (0 to 255), or -1 where there is none. */
/*@ requires sound(d);
    assigns d->ip;
    ensures sound(d);
    ensures -1 <= \result <= 255;
    ensures \result >= 0 ==> d->ip == \old(d->ip) + 1;
    ensures \result < 0 ==> d->ip == \old(d->ip) && d->ip == d->in_len;
*/
static int next_byte(struct decoder *d)
{
    if (d->ip == d->in_len)
        return -1;
    return BRIKK_STREAM_READ(d->in + d->ip++);
}

/* Copies 8 bytes; where they come from and go to may overlap only as a
   match 8 or more bytes back does, so that each byte is read before any
   byte of the 8 is written over it. */
/*@ requires \valid(to + (0 .. 7)) && \valid_read(from + (0 .. 7));
    assigns to[0 .. 7];
*/
static void copy8(unsigned char *to, const unsigned char *from)
{
    unsigned char b0 = BRIKK_STREAM_READ(from), b1 = BRIKK_STREAM_READ(from + 1);
    unsigned char b2 = BRIKK_STREAM_READ(from + 2), b3 = BRIKK_STREAM_READ(from + 3);
    unsigned char b4 = BRIKK_STREAM_READ(from + 4), b5 = BRIKK_STREAM_READ(from + 5);
    unsigned char b6 = BRIKK_STREAM_READ(from + 6), b7 = BRIKK_STREAM_READ(from + 7);
    BRIKK_STREAM_WRITE(to, b0);
    BRIKK_STREAM_WRITE(to + 1, b1);
    BRIKK_STREAM_WRITE(to + 2, b2);
    BRIKK_STREAM_WRITE(to + 3, b3);
    BRIKK_STREAM_WRITE(to + 4, b4);
    BRIKK_STREAM_WRITE(to + 5, b5);
    BRIKK_STREAM_WRITE(to + 6, b6);
    BRIKK_STREAM_WRITE(to + 7, b7);
}

/* Copies `count` bytes from `from` to `to`, first to last, so that a match
   that overlaps the bytes it writes repeats them. With `by_eight` it goes
   8 bytes at a time, writing up to 7 bytes past the copy: both places must
   then reach 8 bytes past it, and `from` be apart from `to` or 8 or more
   bytes before it (see copy8). */
/*@ requires by_eight == 0 || by_eight == 1;
    requires by_eight == 1 ==> \valid(to + (0 .. count + 7)) && \valid_read(from + (0 .. count + 7));
    requires by_eight == 0 ==> \valid(to + (0 .. count - 1)) && \valid_read(from + (0 .. count - 1));
    requires by_eight == 1 ==> count <= ULONG_MAX - 8;
    assigns to[0 .. count - 1 + 8 * by_eight];
*/
static void copy_forward(unsigned char *to, const unsigned char *from, unsigned long count,
                         int by_eight)
{
    unsigned long i;
    if (by_eight) {
        /*@ loop invariant 0 <= i < count + 8 && i % 8 == 0;
            loop assigns i, to[0 .. count + 7];
            loop variant count - i;
        */
        for (i = 0; i < count; i += 8)
            copy8(to + i, from + i);
    } else {
        /*@ loop invariant 0 <= i <= count;
            loop assigns i, to[0 .. count - 1];
            loop variant count - i;
        */
        for (i = 0; i < count; ++i)
            BRIKK_STREAM_WRITE(to + i, BRIKK_STREAM_READ(from + i));
    }
}

/* Copies `count` bytes from `from` to `to`, which is apart from it or, in
   place, at or before it. By default with the C library's memmove, which
   copies as if through a buffer of its own and word by word where the
   machine allows it, at -Os too; the proof then takes this contract,
   which is memmove's, as given, since WP's typed memory model cannot
   carry the C library's contract, written for char, over to unsigned
   char. With BRIKK_STREAM_NO_LIBC, first to last by a loop of its own:
   8 bytes at a time (copy8 reads each 8 before it writes them), then the
   last 0 to 7 one by one, never past the copy. Since `to` is not after
   `from`, each byte is read before the byte that held it is written; the
   proof then covers the loop like any other function. */
/*@ requires \valid(to + (0 .. count - 1)) && \valid_read(from + (0 .. count - 1));
    assigns to[0 .. count - 1];
*/
static void move_bytes(unsigned char *to, const unsigned char *from, size_t count)
{
#ifdef BRIKK_STREAM_NO_LIBC
    size_t i;
    /*@ loop invariant 0 <= i <= count;
        loop assigns i, to[0 .. count - 1];
        loop variant count - i;
    */
    for (i = 0; count - i >= 8; i += 8)
        copy8(to + i, from + i);
    /*@ loop invariant 0 <= i <= count;
        loop assigns i, to[0 .. count - 1];
        loop variant count - i;
    */
    for (; i < count; ++i)
        BRIKK_STREAM_WRITE(to + i, BRIKK_STREAM_READ(from + i));
#else
    BRIKK_STREAM_MEMMOVE(to, from, count);
#endif
}

/* Copies `count` literal bytes, after the checks every literal copy makes:
   room for them, and the stream holding them and the 3 bytes of at least
   one more instruction. Runs of 32 bytes or more go by move_bytes, shorter
   ones byte by byte; neither writes past the literals. In place, the
   literals go forward to a place at or before the one they are read from,
   so each is read before the byte that held it is written. */
/*@ requires sound(d);
    assigns d->ip, d->op, d->out[d->op .. \min(fence(d) + count, d->out_cap) - 1];
    ensures sound(d);
    ensures \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_OUTPUT_OVERRUN ||
            \result == BRIKK_STREAM_INPUT_OVERRUN;
    ensures \result == BRIKK_STREAM_OK ==>
            d->ip == \old(d->ip) + count && d->op == \old(d->op) + count &&
            d->in_len - d->ip >= 3;
    ensures \result != BRIKK_STREAM_OK ==> d->ip == \old(d->ip) && d->op == \old(d->op);
*/
static int copy_literals(struct decoder *d, unsigned long count)
{
    if (!output_has(d, count))
        return BRIKK_STREAM_OUTPUT_OVERRUN;
    if (count > ULONG_MAX - 3 || !input_has(d, count + 3))
        return BRIKK_STREAM_INPUT_OVERRUN;
    if (count >= 32)
        move_bytes(d->out + d->op, d->in + d->ip, (size_t)count);
    else
        copy_forward(d->out + d->op, d->in + d->ip, count, 0);
    d->op += (size_t)count;
    d->ip += (size_t)count;
    return BRIKK_STREAM_OK;
}

/* Copies a match of `length` bytes from `distance` bytes back. A match may
   overlap the bytes it writes, and then repeats them: byte by byte, or,
   from 8 or more bytes back with room for 8 bytes past it before the
   fence, 8 at a time (writing up to 7 bytes past the match, which later
   bytes overwrite). In place, a match that would reach the stream's next
   unread byte is refused. */
/*@ requires sound(d);
    assigns d->op, d->out[d->op .. fence(d) - 1];
    ensures sound(d);
    ensures \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_OUTPUT_OVERRUN ||
            \result == BRIKK_STREAM_LOOKBEHIND_OVERRUN || \result == BRIKK_STREAM_OVERTAKEN;
    ensures d->in_place == 0 ==> \result != BRIKK_STREAM_OVERTAKEN;
    ensures \result == BRIKK_STREAM_OK ==> d->op == \old(d->op) + length;
    ensures \result != BRIKK_STREAM_OK ==> d->op == \old(d->op);
*/
static int copy_match(struct decoder *d, unsigned long distance, unsigned long length)
{
    size_t room;
    if (distance > d->op)
        return BRIKK_STREAM_LOOKBEHIND_OVERRUN;
    if (!output_has(d, length))
        return BRIKK_STREAM_OUTPUT_OVERRUN;
    /* Apart, the room left; in place, less where the stream is unread. */
    room = writable(d);
    if (length > room)
        return BRIKK_STREAM_OVERTAKEN;
    copy_forward(d->out + d->op, d->out + d->op - distance, length,
                 distance >= 8 && room - length >= 8);
    d->op += (size_t)length;
    return BRIKK_STREAM_OK;
}

/* Reads a length's extension ("Long lengths"): zero bytes, each worth 255,
   then one byte that is not zero; gives `base` plus all of them, or 0 when
   the stream ends inside it. The sum saturates instead of wrapping; so long
   a length never fits the room. */
/*@ requires sound(d);
    requires base >= 1;
    assigns d->ip;
    ensures sound(d) && d->ip >= \old(d->ip);
*/
static unsigned long read_extension(struct decoder *d, unsigned long base)
{
    unsigned long sum = base;
    /*@ loop invariant sound(d) && d->ip >= \at(d->ip, Pre);
        loop assigns d->ip, sum;
        loop variant d->in_len - d->ip;
    */
    for (;;) {
        const int byte = next_byte(d);
        if (byte < 0)
            return 0;
        if (byte != 0)
            return sum > ULONG_MAX - (unsigned long)byte ? ULONG_MAX
                                                                 : sum + (unsigned long)byte;
        sum = sum > ULONG_MAX - 255 ? ULONG_MAX : sum + 255;
    }
}

/* Decodes the match instruction `t` (16 or more, or below 16 after
   literals, where `state` says which) and copies it, or reads the end
   marker. Gives in `*trailing` the count of literals that follow the match
   (0 at the end marker), and sets `*end` at the end marker. */
/*@ requires sound(d);
    requires t <= 255 && state <= 4;
    requires \valid(trailing) && \valid(end);
    requires \separated(trailing, end, d, d->out + (0 .. d->out_cap - 1));
    assigns d->ip, d->op, d->out[0 .. d->out_cap - 1], *trailing, *end;
    ensures sound: sound(d);
    ensures trailing: *trailing <= 3;
    ensures outcome: \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_INPUT_OVERRUN ||
            \result == BRIKK_STREAM_OUTPUT_OVERRUN || \result == BRIKK_STREAM_LOOKBEHIND_OVERRUN ||
            \result == BRIKK_STREAM_OVERTAKEN;
    ensures apart: d->in_place == 0 ==> \result != BRIKK_STREAM_OVERTAKEN;
    ensures read: d->ip >= \old(d->ip);
*/
static int decode_match(struct decoder *d, unsigned t, unsigned state, unsigned *trailing,
                        int *end)
{
    /* The page's `t >> 5`, `(t >> 2) & 7`, `W >> 2` and the like, written
       as divisions and remainders by powers of two: the same code, and
       arithmetic a prover reads without bit-level reasoning. */
    unsigned long length;
    unsigned long distance;
    int h;
    int low;
    int high;
    *trailing = 0;
    *end = 0;
    if (t >= 64) {
        /* Near match: 3 to 8 bytes, 1 to 2048 back. */
        if ((h = next_byte(d)) < 0)
            return BRIKK_STREAM_INPUT_OVERRUN;
        length = t / 32 + 1;
        distance = t / 4 % 8 + (unsigned long)h * 8 + 1;
        *trailing = t % 4;
    } else if (t >= 16) {
        /* Medium match (32 to 63): 3 or more bytes, 1 to 16384 back. Far
           match (16 to 31): 3 or more bytes, 16385 to 49151 back; or the
           end marker. A length field of 0 has an extension before the
           word, which is read low byte first. */
        const unsigned field = t >= 32 ? t % 32 : t % 8;
        length = (unsigned long)field + 2;
        if (field == 0 && (length = read_extension(d, t >= 32 ? 31 + 2 : 7 + 2)) == 0)
            return BRIKK_STREAM_INPUT_OVERRUN;
        if ((low = next_byte(d)) < 0 || (high = next_byte(d)) < 0)
            return BRIKK_STREAM_INPUT_OVERRUN;
        *trailing = (unsigned)low % 4;
        distance = (unsigned long)low / 4 + (unsigned long)high * 64;
        if (t >= 32) {
            distance += 1;
        } else {
            distance += (unsigned long)(t / 8 % 2) * 16384;
            if (distance == 0) {
                *trailing = 0;
                *end = 1;
                return BRIKK_STREAM_OK;
            }
            distance += 16384;
        }
    } else {
        if ((h = next_byte(d)) < 0)
            return BRIKK_STREAM_INPUT_OVERRUN;
        if (state == 4) {
            /* Short match after a literal run: 3 bytes, 2049 to 3072 back. */
            length = 3;
            distance = t / 4 + (unsigned long)h * 4 + 2049;
        } else {
            /* Short match after 1 to 3 literals: 2 bytes, 1 to 1024 back. */
            length = 2;
            distance = t / 4 + (unsigned long)h * 4 + 1;
        }
        *trailing = t % 4;
    }
    return copy_match(d, distance, length);
}

/* Restores the stream the decoder `d` was set up with, and gives in
   `*out_len` what it wrote; brikk_stream_decode and
   brikk_stream_decode_in_place differ only in how they set it up. */
/*@ requires sound(d) && d->ip == 0 && d->op == 0;
    requires \valid(out_len) && \separated(out_len, d, d->out + (0 .. d->out_cap - 1));
    assigns d->ip, d->op, d->out[0 .. d->out_cap - 1], *out_len;
    ensures *out_len <= d->out_cap;
    ensures \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_INPUT_OVERRUN ||
            \result == BRIKK_STREAM_OUTPUT_OVERRUN || \result == BRIKK_STREAM_LOOKBEHIND_OVERRUN ||
            \result == BRIKK_STREAM_INPUT_NOT_CONSUMED || \result == BRIKK_STREAM_OVERTAKEN;
    ensures d->in_place == 0 ==> \result != BRIKK_STREAM_OVERTAKEN;
*/
static int decode(struct decoder *d, size_t *out_len)
{
    unsigned state = 0; /* literals the last instruction copied: 0, 1 to 3, or 4 for more */
    int result = BRIKK_STREAM_OK;

    /* The first byte: above 17, a literal run of that many less 17. */
    if (d->in_len > 0 && BRIKK_STREAM_READ(d->in) > 17) {
        const unsigned long count = (unsigned long)BRIKK_STREAM_READ(d->in) - 17;
        d->ip = 1;
        result = copy_literals(d, count);
        state = count < 4 ? (unsigned)count : 4;
    }

    /*@ loop invariant sound(d) && state <= 4;
        loop invariant result == BRIKK_STREAM_OK ==> state == 0 || d->in_len - d->ip >= 3;
        loop invariant result == BRIKK_STREAM_OK || result == BRIKK_STREAM_INPUT_OVERRUN ||
                       result == BRIKK_STREAM_OUTPUT_OVERRUN ||
                       result == BRIKK_STREAM_LOOKBEHIND_OVERRUN ||
                       result == BRIKK_STREAM_OVERTAKEN;
        loop invariant d->in_place == 0 ==> result != BRIKK_STREAM_OVERTAKEN;
        loop assigns d->ip, d->op, d->out[0 .. d->out_cap - 1], state, result;
        loop variant d->in_len - d->ip;
    */
    while (result == BRIKK_STREAM_OK) {
        unsigned t;
        unsigned trailing = 0;
        int end = 0;
        if (state == 0) {
            /* An instruction starts only with 3 bytes of the stream left. */
            if (!input_has(d, 3)) {
                result = BRIKK_STREAM_INPUT_OVERRUN;
                break;
            }
            t = BRIKK_STREAM_READ(d->in + d->ip++);
            if (t < 16) {
                /* Literal run: 4 to 18 bytes, or 19 and more. */
                unsigned long count = (unsigned long)t + 3;
                if (t == 0 && (count = read_extension(d, 15 + 3)) == 0) {
                    result = BRIKK_STREAM_INPUT_OVERRUN;
                    break;
                }
                if ((result = copy_literals(d, count)) != BRIKK_STREAM_OK)
                    break;
                state = 4;
                continue;
            }
        } else {
            /* After literals the next instruction is a match. The literal
               copy left at least 3 bytes (the invariant above), so this
               read and the match's own are always there. */
            t = BRIKK_STREAM_READ(d->in + d->ip++);
        }
        if ((result = decode_match(d, t, t < 16 ? state : 0, &trailing, &end)) !=
            BRIKK_STREAM_OK)
            break;
        if (end) {
            /* The end marker: the whole stream, or bytes after it. */
            result = d->ip == d->in_len ? BRIKK_STREAM_OK : BRIKK_STREAM_INPUT_NOT_CONSUMED;
            /*@ assert result == BRIKK_STREAM_OK ==> d->ip == d->in_len; */
            *out_len = d->op;
            return result;
        }
        /* The literals after a match: none, or 1 to 3. */
        state = trailing;
        if (trailing > 0)
            result = copy_literals(d, trailing);
    }
    /* Restored only at the end marker, above. */
    /*@ assert result != BRIKK_STREAM_OK; */
    *out_len = d->op;
    return result;
}

/*@ requires \valid_read(in + (0 .. in_len - 1));
    requires \valid(out + (0 .. out_cap - 1));
    requires \valid(out_len);
    requires \separated(in + (0 .. in_len - 1), out + (0 .. out_cap - 1), out_len);
    assigns out[0 .. out_cap - 1], *out_len;
    ensures *out_len <= out_cap;
    ensures \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_INPUT_OVERRUN ||
            \result == BRIKK_STREAM_OUTPUT_OVERRUN || \result == BRIKK_STREAM_LOOKBEHIND_OVERRUN ||
            \result == BRIKK_STREAM_INPUT_NOT_CONSUMED;
*/
int brikk_stream_decode(const unsigned char *in, size_t in_len, unsigned char *out,
                        size_t out_cap, size_t *out_len)
{
    struct decoder d;
    d.in = in;
    d.in_len = in_len;
    d.ip = 0;
    d.out = out;
    d.out_cap = out_cap;
    d.op = 0;
    d.in_place = 0;
    d.gap = 0;
    return decode(&d, out_len);
}

/*@ requires \valid(buf + (0 .. cap - 1));
    requires \valid(out_len) && \separated(buf + (0 .. cap - 1), out_len);
    assigns buf[0 .. cap - 1], *out_len;
    ensures *out_len <= cap;
    ensures \result == BRIKK_STREAM_OK || \result == BRIKK_STREAM_INPUT_OVERRUN ||
            \result == BRIKK_STREAM_OUTPUT_OVERRUN || \result == BRIKK_STREAM_LOOKBEHIND_OVERRUN ||
            \result == BRIKK_STREAM_INPUT_NOT_CONSUMED || \result == BRIKK_STREAM_OVERTAKEN;
*/
int brikk_stream_decode_in_place(unsigned char *buf, size_t cap, size_t in_len,
                                 size_t *out_len)
{
    struct decoder d;
    /* A stream longer than its area (a header's compressed_size is outside
       input) is refused before a byte is read. */
    if (in_len > cap) {
        *out_len = 0;
        return BRIKK_STREAM_INPUT_OVERRUN;
    }
    /* The stream's start; no arithmetic on the pointer of an empty area,
       which may be null. */
    d.in = in_len < cap ? buf + (cap - in_len) : buf;
    d.in_len = in_len;
    d.ip = 0;
    d.out = buf;
    d.out_cap = cap;
    d.op = 0;
    d.in_place = 1;
    d.gap = cap - in_len;
    return decode(&d, out_len);
}
