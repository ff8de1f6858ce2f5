/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A decoder for the LZO1X stream that is a brikk container's payload,
   written from the description in ../lzo1x-stream.md: one C99 file, no
   allocation, no dependency beyond the C standard library, every read and
   write checked against the bounds it is given. It restores what the LZO
   library's lzo1x_decompress_safe() restores and refuses what it refuses,
   with the same codes (the description says where the codes can differ). */
#ifndef STREAM_DECODER_H
#define STREAM_DECODER_H

#include <stddef.h>

/* The outcomes, numbered as the LZO library numbers them. */
enum {
    STREAM_OK = 0,                  /* restored */
    STREAM_INPUT_OVERRUN = -4,      /* the stream ends inside an instruction */
    STREAM_OUTPUT_OVERRUN = -5,     /* the data does not fit the room given */
    STREAM_LOOKBEHIND_OVERRUN = -6, /* a match reaches before the data's start */
    STREAM_INPUT_NOT_CONSUMED = -8  /* bytes follow the end marker */
};

/* Restores the stream `in` (`in_len` bytes) into `out`, which has room for
   `out_cap` bytes. Gives one of the outcomes above, and in `*out_len` the
   number of bytes written to `out`: the data's length when it gives
   STREAM_OK, what was written before the stream was refused otherwise. */
int stream_decode(const unsigned char *in, size_t in_len, unsigned char *out, size_t out_cap,
                  size_t *out_len);

#endif
