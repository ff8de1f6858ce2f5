/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Small hand-made LZO1X streams, each showing one rule of the stream's
   description (docs/lzo1x-stream.md), with what the LZO library's
   lzo1x_decompress_safe() makes of it: the outcome and the bytes it writes.
   The suite checks every row against the library and against the decoder
   in docs/stream-decoder, on this machine and on a 16-bit AVR in simavr.

   Bytes are written in hex, two digits a byte, spaces ignored; "{N*XX}"
   stands for N bytes XX. C99 and C++ alike. */
#ifndef STREAM_CASES_H
#define STREAM_CASES_H

#include <stddef.h>

struct stream_case {
    const char *rule;     /* what the row shows */
    const char *stream;   /* the stream, in hex */
    unsigned long room;   /* the room given for the data */
    int outcome;          /* 0, or -4, -5, -6, -8 */
    const char *written;  /* the bytes written, in hex, also when refused */
};

static const struct stream_case stream_cases[] = {
    /* The first byte */
    {"first byte above 17: that many less 17 literals", "12 78 11 00 00", 1, 0, "78"},
    {"first byte 41: 24 literals", "29 {6*61626364} 11 00 00", 24, 0, "{6*61626364}"},
    {"first literals: room checked first", "12 78 11 00 00", 0, -5, ""},
    {"first literals: room checked before the stream", "12", 0, -5, ""},
    {"first literals need 3 more bytes behind them", "12 78 11 00", 5, -4, ""},
    {"first byte 17 or less: an instruction", "01 61 62 63 64 11 00 00", 4, 0, "61626364"},
    {"an instruction needs 3 bytes of stream", "01 61", 5, -4, ""},
    {"the empty stream", "", 5, -4, ""},
    /* The end marker */
    {"the end marker alone: no data", "11 00 00", 0, 0, ""},
    {"any length bits in the end marker", "12 78 12 00 00", 5, 0, "78"},
    {"bytes after the end marker", "12 78 11 00 00 ff", 5, -8, "78"},
    {"a first byte of 17 then 01 (a version byte elsewhere) is an end marker here",
     "11 01 00 12 78 11 00 00", 5, -8, ""},
    {"the end marker cut short after a match", "12 78 40 00 11 00", 10, -4, "{4*78}"},
    {"the end marker's extension is read before its word", "10 01 00 00", 5, 0, ""},
    {"the end marker cut short inside its extension", "10 00 00", 5, -4, ""},
    {"a first byte of 18 is a literal run, never an end marker", "12 00 00", 5, -4, ""},
    {"a first byte of 18 with no room", "12 00 00", 0, -5, ""},
    {"after -8 the written length is the whole data", "12 78 40 00 11 00 00 ff", 10, -8, "{4*78}"},
    /* Literal runs */
    {"literal run of 4 to 18: low bits plus 3", "05 {8*61} 11 00 00", 8, 0, "{8*61}"},
    {"literal run: 3 bytes of stream behind it", "05 {8*61} 11 00", 20, -4, ""},
    {"literal run: room checked first", "05 {8*61} 11 00 00", 7, -5, ""},
    {"literal run of 19 and more: 18 plus the extension", "00 01 {19*62} 11 00 00", 19, 0, "{19*62}"},
    {"each zero of an extension adds 255", "00 00 01 {274*63} 11 00 00", 274, 0, "{274*63}"},
    {"an extension that runs out", "00 00 00", 300, -4, ""},
    {"3 bytes counted from the first literal, after the extension", "00 01 {19*62} 11 00", 19, -4,
     ""},
    /* Near matches */
    {"near match: 3 bytes, 1 back", "12 78 40 00 11 00 00", 10, 0, "{4*78}"},
    {"near match: length from the top 3 bits", "12 78 e0 00 11 00 00", 10, 0, "{9*78}"},
    {"near match: distance from 3 bits and the next byte", "19 6162636465666768 5c 00 11 00 00", 20, 0,
     "6162636465666768 616263"},
    {"near match: the next byte counts 8", "19 6162636465666768 5c 01 11 00 00", 20, -6,
     "6162636465666768"},
    {"a match reaching before the start", "12 78 44 00 11 00 00", 10, -6, "78"},
    {"look-behind checked before room", "12 78 44 00 11 00 00", 1, -6, "78"},
    {"a match: room checked", "12 78 40 00 40", 1, -5, "78"},
    /* Literals after a match */
    {"low bits of a match: 1 to 3 literals follow", "12 78 41 00 79 11 00 00", 10, 0, "{4*78} 79"},
    {"literals after a match: 3 bytes behind them", "12 78 41 00 79 11 00", 10, -4, "{4*78}"},
    {"after 1 to 3 literals, below 16: 2 bytes, 1 back", "12 78 41 00 79 00 00 11 00 00", 10, 0,
     "{4*78} {3*79}"},
    {"after 1 to 3 literals: the next byte counts 4", "12 78 41 00 79 00 01 11 00 00", 10, 0,
     "{4*78} 79 7878"},
    {"after a literal run, below 16: 3 bytes, 2049 back",
     "12 61 20 {9*00} 1b 00 00 01 77 78 7a 7a 00 00 11 00 00", 3000, 0,
     "{2356*61} 77787a7a {3*61}"},
    /* Medium matches */
    {"medium match: 3 to 33 bytes, low 5 bits plus 2", "12 78 21 00 00 11 00 00", 10, 0, "{4*78}"},
    {"medium match: 34 and more, 33 plus the extension", "12 78 20 01 00 00 11 00 00", 40, 0,
     "{35*78}"},
    {"medium match: distance is the word over 4, plus 1", "13 78 79 21 04 00 11 00 00", 10, 0,
     "7879 787978"},
    {"medium match: its word cut short", "12 78 41 00 79 20 01 00", 10, -4, "{4*78} 79"},
    /* Far matches */
    {"far match: 16385 back, before the start", "12 78 11 04 00 11 00 00", 10, -6, "78"},
    {"far match: bit 3 adds 16384, and a word of 0 is no end then", "12 78 19 00 00 11 00 00", 10,
     -6, "78"},
    {"far match: its extension cut short", "12 78 10 00 00", 10, -4, "78"},
    {"far match: 16385 back",
     "12 61 20 {64*00} 1b 00 00 01 77 78 79 7a 11 04 00 11 00 00", 20000, 0,
     "{16381*61} 7778797a {3*61}"},
};

/* Turns the hex text `text` into bytes in `to` (room for `room`); gives the
   count, or `room` + 1 when they do not fit. */
static unsigned long stream_case_bytes(const char *text, unsigned char *to, unsigned long room)
{
    unsigned long count = 0;
    while (*text != '\0') {
        unsigned long times = 1;
        unsigned long start;
        unsigned long group;
        unsigned long i;
        if (*text == ' ') {
            ++text;
            continue;
        }
        if (*text == '{') {
            times = 0;
            for (++text; *text != '*'; ++text)
                times = times * 10 + (unsigned long)(*text - '0');
            ++text;
        }
        start = count;
        while (*text != '\0' && *text != ' ' && *text != '}') {
            unsigned value = 0;
            int k;
            for (k = 0; k < 2; ++k, ++text) {
                const char c = *text;
                value = value * 16 + (unsigned)(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            if (count >= room)
                return room + 1;
            to[count++] = (unsigned char)value;
        }
        if (*text == '}')
            ++text;
        group = count - start;
        for (i = 1; i < times; ++i) {
            unsigned long k;
            for (k = 0; k < group; ++k) {
                if (count >= room)
                    return room + 1;
                to[count++] = to[start + k];
            }
        }
    }
    return count;
}

#endif
