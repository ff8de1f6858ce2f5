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
/* check_decoder: checks brikk_stream_decode against the LZO library's
   lzo1x_decompress_safe, the decoder it was written to agree with, on
   this machine and with this compiler:
     - every stream of 1 to 4 bytes over 18 byte values that reach every
       kind of instruction, at every room from 0 to 24 bytes;
     - every instruction byte, with 16 pairs of bytes after it, after a
       literal run of 1 to 8 bytes and before an end marker, at every room
       from 0 to 40 bytes;
     - streams the library's lzo1x_1_compress writes for text, runs,
       patterns, random bytes and a mix, of 1 byte to 64 KiB: whole, cut
       at every length (at 200 lengths for longer ones), and with single
       bytes changed (at 200 places, 5 values each), each in 5 rooms around
       the data's size, and whole in a room of the in-place margin.
   For each it compares the outcome, the length written and the bytes
   written, and checks that neither decoder wrote outside the room (64
   guard bytes on either side). Where the stream fits the room, it
   restores it in place too (brikk_stream_decode_in_place, the stream at
   the room's end), which must give the library's outcome, length and
   bytes, or stop with BRIKK_STREAM_OVERTAKEN, and never that for a whole
   library stream in a room of n + n / 16 + 67 bytes. In place it also
   watches every byte the decoder reads and writes (the decoder's own
   hooks, below), and counts as a difference any write into a byte of the
   stream not yet read, whatever value it writes. It prints what it
   compared and the first differences, and ends with status 0 when there
   are none, 1 otherwise, 2 when the library does not start. It includes
   the decoder's source, so build it beside the decoder with the library,
   as the decoder is built (add -DBRIKK_STREAM_NO_LIBC to check that build):
     cc -O2 -o check_decoder check_decoder.c -llzo2 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lzo/lzo1x.h>

#define GUARD 64
#define GUARD_BYTE 0xA5
#define MOST (70000UL + 70000UL / 16 + 64 + 3)

/* The stream being restored in place, while one is: each of its bytes is
   marked as the decoder reads it, and a write into one not yet marked is
   counted. Apart, nothing is watched. */
static const unsigned char *watched;
static size_t watched_len;
static unsigned char watched_read[MOST];
static unsigned long unread_writes;

/* Whether `at` is a byte of the watched stream; the pointers are compared
   only while one is watched, when every access is inside its room. */
static int in_watched(const unsigned char *at)
{
    return watched != NULL && at >= watched && at < watched + watched_len;
}

static unsigned char watch_read(const unsigned char *at)
{
    if (in_watched(at))
        watched_read[at - watched] = 1;
    return *at;
}

static void note_write(const unsigned char *at)
{
    if (in_watched(at) && watched_read[at - watched] == 0)
        ++unread_writes;
}

static void watch_write(unsigned char *at, unsigned char byte)
{
    note_write(at);
    *at = byte;
}

#define BRIKK_STREAM_READ(at) watch_read(at)
#define BRIKK_STREAM_WRITE(at, byte) watch_write(at, byte)
#ifndef BRIKK_STREAM_NO_LIBC
/* memmove reads every byte before it writes any. */
static void watch_memmove(unsigned char *to, const unsigned char *from, size_t count)
{
    size_t i;
    for (i = 0; i < count; ++i)
        (void)watch_read(from + i);
    for (i = 0; i < count; ++i)
        note_write(to + i);
    memmove(to, from, count);
}
#define BRIKK_STREAM_MEMMOVE(to, from, count) watch_memmove(to, from, count)
#endif
#include "stream_decoder.c"

static unsigned char room_a[GUARD + MOST + GUARD];
static unsigned char room_b[GUARD + MOST + GUARD];
static unsigned char room_c[GUARD + MOST + GUARD];
static unsigned long in_place = 0;
static unsigned long overtaken = 0;
static unsigned long compared = 0;
static unsigned long differences = 0;

/* Whether the guard bytes on either side of a room of `cap` bytes are as
   they were laid. */
static int guards_intact(const unsigned char *room, size_t cap)
{
    size_t i;
    for (i = 0; i < GUARD; ++i)
        if (room[i] != GUARD_BYTE || room[GUARD + cap + i] != GUARD_BYTE)
            return 0;
    return 1;
}

/* Restores `stream` in place in a room of `cap` bytes, which it fits, and
   compares that with the library's `library` outcome and the `library_len`
   bytes it wrote into room_a; `must_fit` refuses BRIKK_STREAM_OVERTAKEN. */
static void compare_in_place(const unsigned char *stream, size_t len, size_t cap,
                             int library, size_t library_len, int must_fit, const char *what)
{
    size_t decoder_len = 0;
    int decoder;
    const unsigned long unread_before = unread_writes;
    memset(room_c, GUARD_BYTE, GUARD + cap + GUARD);
    memcpy(room_c + GUARD + cap - len, stream, len);
    memset(watched_read, 0, len);
    watched = room_c + GUARD + cap - len;
    watched_len = len;
    decoder = brikk_stream_decode_in_place(room_c + GUARD, cap, len, &decoder_len);
    watched = NULL;
    ++in_place;
    if (decoder == BRIKK_STREAM_OVERTAKEN)
        ++overtaken;
    if (((decoder == BRIKK_STREAM_OVERTAKEN && !must_fit) ||
         (decoder == library && decoder_len == library_len &&
          memcmp(room_a + GUARD, room_c + GUARD, decoder_len) == 0)) &&
        decoder_len <= cap && guards_intact(room_c, cap) && unread_writes == unread_before)
        return;
    if (++differences <= 10)
        printf("differs: %s, %lu-byte stream in place, room %lu: library %d (%lu bytes),"
               " decoder %d (%lu bytes)%s%s\n",
               what, (unsigned long)len, (unsigned long)cap, library,
               (unsigned long)library_len, decoder, (unsigned long)decoder_len,
               guards_intact(room_c, cap) ? "" : ", the decoder wrote outside the room",
               unread_writes == unread_before ? "" : ", the decoder wrote into unread stream bytes");
}

/* Restores `stream` into rooms of `cap` bytes with the library and with
   the decoder, apart and, where it fits the room, in place, and compares
   what they did; `must_fit` refuses a stream that overtakes in place;
   `what` names the case in a report. */
static void compare(const unsigned char *stream, size_t len, size_t cap, int must_fit,
                    const char *what)
{
    lzo_uint library_len = (lzo_uint)cap;
    size_t decoder_len = 0;
    int library;
    int decoder;
    memset(room_a, GUARD_BYTE, GUARD + cap + GUARD);
    memset(room_b, GUARD_BYTE, GUARD + cap + GUARD);
    library = lzo1x_decompress_safe(stream, (lzo_uint)len, room_a + GUARD, &library_len, NULL);
    decoder = brikk_stream_decode(stream, len, room_b + GUARD, cap, &decoder_len);
    ++compared;
    if (library == decoder && (size_t)library_len == decoder_len && decoder_len <= cap &&
        memcmp(room_a + GUARD, room_b + GUARD, decoder_len) == 0 && guards_intact(room_a, cap) &&
        guards_intact(room_b, cap)) {
        if (len <= cap)
            compare_in_place(stream, len, cap, library, (size_t)library_len, must_fit, what);
        return;
    }
    if (++differences <= 10)
        printf("differs: %s, %lu-byte stream, room %lu: library %d (%lu bytes), decoder %d"
               " (%lu bytes)%s\n",
               what, (unsigned long)len, (unsigned long)cap, library,
               (unsigned long)library_len, decoder, (unsigned long)decoder_len,
               guards_intact(room_b, cap) ? "" : ", the decoder wrote outside the room");
}

/* Every stream of 1 to 4 bytes over the alphabet, at every room from 0 to
   24 bytes. */
static void short_streams(void)
{
    static const unsigned char alphabet[18] = {0x00, 0x01, 0x03, 0x0f, 0x10, 0x11,
                                               0x12, 0x13, 0x15, 0x18, 0x1f, 0x20,
                                               0x21, 0x3f, 0x40, 0x7f, 0xe0, 0xff};
    unsigned char stream[4];
    unsigned long count;
    unsigned long index;
    size_t len;
    size_t cap;
    size_t i;
    for (len = 1, count = 18; len <= 4; ++len, count *= 18) {
        for (index = 0; index < count; ++index) {
            unsigned long rest = index;
            for (i = 0; i < len; ++i) {
                stream[i] = alphabet[rest % 18];
                rest /= 18;
            }
            for (cap = 0; cap <= 24; ++cap)
                compare(stream, len, cap, 0, "a short stream");
        }
    }
}

/* Every instruction byte, with each pair of 4 values after it, after a
   literal run of 1 to 8 bytes and before an end marker: each kind of
   match at every distance near the data's start, at every room from 0 to
   40 bytes. */
static void every_instruction(void)
{
    static const unsigned char after[4] = {0x00, 0x01, 0x04, 0xff};
    unsigned char stream[8 + 1 + 3 + 3];
    unsigned int run;
    unsigned int t;
    unsigned int pair;
    size_t cap;
    for (run = 1; run <= 8; ++run) {
        size_t len = 0;
        stream[len++] = (unsigned char)(17 + run);
        for (; len <= run; ++len)
            stream[len] = (unsigned char)('a' + len);
        for (t = 0; t < 256; ++t) {
            for (pair = 0; pair < 16; ++pair) {
                size_t at = len;
                stream[at++] = (unsigned char)t;
                stream[at++] = after[pair % 4];
                stream[at++] = after[pair / 4];
                stream[at++] = 0x11;
                stream[at++] = 0x00;
                stream[at++] = 0x00;
                for (cap = 0; cap <= 40; ++cap)
                    compare(stream, at, cap, 0, "an instruction after a literal run");
            }
        }
    }
}

/* A pseudo-random number, the same on every machine. */
static unsigned long next_random(unsigned long *state)
{
    *state = (*state * 1103515245UL + 12345UL) & 0xffffffffUL;
    return *state >> 16;
}

/* `n` bytes of data of the kind `kind` (0 to 4) into `data`. */
static void make_data(unsigned char *data, size_t n, int kind)
{
    static const char *const words[8] = {"boot ", "image ", "asset ", "the ",
                                         "payload ", "of ", "firmware ", "block\n"};
    unsigned long state = 1;
    size_t i = 0;
    while (i < n) {
        if (kind == 0) {
            const char *word = words[next_random(&state) % 8];
            while (*word != '\0' && i < n)
                data[i++] = (unsigned char)*word++;
        } else if (kind == 1) {
            data[i++] = 'z';
        } else if (kind == 2) {
            data[i] = (unsigned char)(i % 251 + i / 4096);
            ++i;
        } else if (kind == 3) {
            data[i++] = (unsigned char)next_random(&state);
        } else {
            data[i] = (unsigned char)((i / 512) % 2 == 0 ? next_random(&state) : 0);
            ++i;
        }
    }
}

/* Streams the library writes, whole, cut and damaged, in rooms around the
   data's size. */
static void library_streams(void)
{
    static const size_t sizes[7] = {1, 17, 18, 19, 300, 4000, 65536};
    static const unsigned char values[5] = {0x00, 0x01, 0x11, 0x20, 0xff};
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    static unsigned char data[65536];
    static unsigned char stream[MOST];
    static unsigned char changed[MOST];
    int kind;
    size_t s;
    for (kind = 0; kind < 5; ++kind) {
        for (s = 0; s < 7; ++s) {
            const size_t n = sizes[s];
            size_t caps[5];
            lzo_uint m = 0;
            size_t step;
            size_t at;
            size_t c;
            int v;
            caps[0] = n;
            caps[1] = n - 1;
            caps[2] = n + 7;
            caps[3] = n / 2;
            caps[4] = 0;
            make_data(data, n, kind);
            if (lzo1x_1_compress(data, (lzo_uint)n, stream, &m, work) != LZO_E_OK) {
                printf("differs: the library could not compress %lu bytes\n", (unsigned long)n);
                ++differences;
                continue;
            }
            for (c = 0; c < 5; ++c)
                compare(stream, (size_t)m, caps[c], 0, "a library stream");
            compare(stream, (size_t)m, n + n / 16 + 67, 1, "a library stream, margin given");
            step = (size_t)m / 200 + 1;
            for (at = 0; at < (size_t)m; at += step)
                for (c = 0; c < 5; ++c)
                    compare(stream, at, caps[c], 0, "a library stream cut short");
            for (at = 0; at < (size_t)m; at += step) {
                for (v = 0; v < 5; ++v) {
                    memcpy(changed, stream, (size_t)m);
                    changed[at] = values[v];
                    for (c = 0; c < 5; ++c)
                        compare(changed, (size_t)m, caps[c], 0, "a library stream changed");
                }
            }
        }
    }
}

int main(void)
{
    unsigned long short_ones;
    unsigned long instructions;
    if (lzo_init() != LZO_E_OK) {
        printf("the LZO library does not start\n");
        return 2;
    }
    short_streams();
    short_ones = compared;
    every_instruction();
    instructions = compared - short_ones;
    library_streams();
    printf("%lu cases compared (%lu short streams, %lu instructions after literals, %lu from"
           " library streams), %lu of them in place too (%lu overtaken), %lu writes into unread"
           " stream bytes, %lu differences\n",
           compared, short_ones, instructions, compared - short_ones - instructions, in_place,
           overtaken, unread_writes, differences);
    return differences == 0 ? 0 : 1;
}
