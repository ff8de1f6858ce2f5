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
/* A decoder for the LZO1X stream that is a brikk container's payload,
   written from the description in ../lzo1x-stream.md: one C89 file, no
   allocation, no dependency beyond the C standard library, every read and
   write checked against the bounds it is given. It restores what the LZO
   library's lzo1x_decompress_safe() restores and refuses what it refuses,
   with the same codes (the description says where the codes can differ).
   Every name it gives the program begins with brikk_ or BRIKK_. */
#ifndef BRIKK_STREAM_DECODER_H
#define BRIKK_STREAM_DECODER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The outcomes, numbered as the LZO library numbers them, and one of the
   decoder's own for restoring in place, numbered apart from the library's. */
enum {
    BRIKK_STREAM_OK = 0,                  /* restored */
    BRIKK_STREAM_INPUT_OVERRUN = -4,      /* the stream ends inside an instruction */
    BRIKK_STREAM_OUTPUT_OVERRUN = -5,     /* the data does not fit the room given */
    BRIKK_STREAM_LOOKBEHIND_OVERRUN = -6, /* a match reaches before the data's start */
    BRIKK_STREAM_INPUT_NOT_CONSUMED = -8, /* bytes follow the end marker */
    BRIKK_STREAM_OVERTAKEN = -20          /* in place: the data would reach the stream's
                                             bytes not yet read */
};

/* Restores the stream `in` (`in_len` bytes) into `out`, which has room for
   `out_cap` bytes. Gives one of the outcomes above, and in `*out_len` the
   number of bytes written to `out`: the data's length when it gives
   BRIKK_STREAM_OK, what was written before the stream was refused otherwise.
   It reads nothing outside in[0 .. in_len - 1] and writes nothing outside
   out[0 .. out_cap - 1], but may write over bytes of the room past
   `*out_len` (match copies go 8 bytes at a time where the room allows).
   The two buffers must not overlap. */
int brikk_stream_decode(const unsigned char *in, size_t in_len, unsigned char *out,
                        size_t out_cap, size_t *out_len);

/* Restores in place: the stream is the last `in_len` bytes of `buf`, which
   has room for `cap` bytes, and the data is written from buf[0]. A stream
   longer than the room (`in_len` > `cap`) gives BRIKK_STREAM_INPUT_OVERRUN
   and a length of 0 before anything is read. Otherwise gives what
   brikk_stream_decode gives for the same stream and a room of `cap` bytes,
   the same outcome and the same data, unless the data would reach a byte
   of the stream not yet read: then it stops before that write and gives
   BRIKK_STREAM_OVERTAKEN, having read nothing it wrote over. It writes
   nothing outside buf[0 .. cap - 1]. For a stream of n bytes of data, the
   LZO library's documentation (LZO.FAQ) gives n + n / 16 + 64 + 3 bytes as
   the most its LZO1X compressor writes, so `cap` = n + n / 16 + 67 is
   enough for any stream it writes; restore.c's in_place_margin finds the exact margin of a given container
   (../lzo1x-stream.md, "Restoring in place"). */
int brikk_stream_decode_in_place(unsigned char *buf, size_t cap, size_t in_len,
                                 size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
