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
   has 16 bits. */
#include "stream_decoder.h"

/* The decoder's state: where it reads and writes, and what the last
   instruction left behind. */
struct decoder {
    const unsigned char *in;
    size_t in_len;
    size_t ip; /* bytes of the stream read */
    unsigned char *out;
    size_t out_cap;
    size_t op; /* bytes of data written */
};

/* True when at least `count` more bytes of the stream can be read. */
static int input_has(const struct decoder *d, unsigned long count)
{
    return count <= d->in_len - d->ip;
}

/* True when at least `count` more bytes fit the room. */
static int output_has(const struct decoder *d, unsigned long count)
{
    return count <= d->out_cap - d->op;
}

/* Reads one byte of the stream into `*byte`, where there is one. */
static int read_byte(struct decoder *d, unsigned *byte)
{
    if (!input_has(d, 1))
        return BRIKK_STREAM_INPUT_OVERRUN;
    *byte = d->in[d->ip++];
    return BRIKK_STREAM_OK;
}

/* Copies `count` literal bytes, after the checks every literal copy makes:
   room for them, and the stream holding them and the 3 bytes of at least
   one more instruction. */
static int copy_literals(struct decoder *d, unsigned long count)
{
    unsigned long i;
    if (!output_has(d, count))
        return BRIKK_STREAM_OUTPUT_OVERRUN;
    if (count > (unsigned long)-1 - 3 || !input_has(d, count + 3))
        return BRIKK_STREAM_INPUT_OVERRUN;
    for (i = 0; i < count; ++i)
        d->out[d->op++] = d->in[d->ip++];
    return BRIKK_STREAM_OK;
}

/* Copies a match of `length` bytes from `distance` bytes back. Bytes are
   copied one at a time, so a match may overlap the bytes it writes. */
static int copy_match(struct decoder *d, unsigned long distance, unsigned long length)
{
    unsigned long i;
    if (distance > d->op)
        return BRIKK_STREAM_LOOKBEHIND_OVERRUN;
    if (!output_has(d, length))
        return BRIKK_STREAM_OUTPUT_OVERRUN;
    for (i = 0; i < length; ++i) {
        d->out[d->op] = d->out[d->op - distance];
        ++d->op;
    }
    return BRIKK_STREAM_OK;
}

/* Reads a length's extension ("Long lengths"): zero bytes, each worth 255,
   then one byte that is not zero; gives `base` plus all of them in
   `*length`. The sum saturates instead of wrapping; so long a length never
   fits the room. */
static int read_extension(struct decoder *d, unsigned long base, unsigned long *length)
{
    unsigned long sum = base;
    for (;;) {
        unsigned char byte;
        if (!input_has(d, 1))
            return BRIKK_STREAM_INPUT_OVERRUN;
        byte = d->in[d->ip++];
        if (byte != 0) {
            sum = sum > (unsigned long)-1 - byte ? (unsigned long)-1 : sum + byte;
            *length = sum;
            return BRIKK_STREAM_OK;
        }
        sum = sum > (unsigned long)-1 - 255 ? (unsigned long)-1 : sum + 255;
    }
}

/* Reads what follows a medium or far match's first byte: its length, the
   length field `field` plus 2, or `extended` plus the extension where the
   field is 0; then the two little-endian bytes of the word. */
static int read_length_and_word(struct decoder *d, unsigned field, unsigned long extended,
                                unsigned long *length, unsigned long *word)
{
    *length = (unsigned long)field + 2;
    if (field == 0) {
        int result = read_extension(d, extended, length);
        if (result != BRIKK_STREAM_OK)
            return result;
    }
    if (!input_has(d, 2))
        return BRIKK_STREAM_INPUT_OVERRUN;
    *word = (unsigned long)d->in[d->ip] | (unsigned long)d->in[d->ip + 1] << 8;
    d->ip += 2;
    return BRIKK_STREAM_OK;
}

/* Decodes the match instruction `t` (16 or more, or below 16 after
   literals, where `state` says which), copies it, and gives in `*trailing`
   the count of literals that follow it. Sets `*end` at the end marker. */
static int decode_match(struct decoder *d, unsigned t, unsigned state, unsigned *trailing,
                        int *end)
{
    unsigned long length;
    unsigned long distance;
    unsigned long word;
    unsigned h;
    int result;
    *trailing = 0;
    if (t >= 64) {
        /* Near match: 3 to 8 bytes, 1 to 2048 back. */
        if ((result = read_byte(d, &h)) != BRIKK_STREAM_OK)
            return result;
        length = (unsigned long)(t >> 5) + 1;
        distance = (unsigned long)((t >> 2) & 7) + ((unsigned long)h << 3) + 1;
        *trailing = t & 3;
    } else if (t >= 32) {
        /* Medium match: 3 or more bytes, 1 to 16384 back. */
        if ((result = read_length_and_word(d, t & 31, 31 + 2, &length, &word)) != BRIKK_STREAM_OK)
            return result;
        distance = (word >> 2) + 1;
        *trailing = (unsigned)(word & 3);
    } else if (t >= 16) {
        /* Far match: 3 or more bytes, 16385 to 49151 back; or the end. */
        if ((result = read_length_and_word(d, t & 7, 7 + 2, &length, &word)) != BRIKK_STREAM_OK)
            return result;
        distance = ((unsigned long)(t & 8) << 11) + (word >> 2);
        if (distance == 0) {
            *end = 1;
            return BRIKK_STREAM_OK;
        }
        distance += 16384;
        *trailing = (unsigned)(word & 3);
    } else {
        if ((result = read_byte(d, &h)) != BRIKK_STREAM_OK)
            return result;
        if (state == 4) {
            /* Short match after a literal run: 3 bytes, 2049 to 3072 back. */
            length = 3;
            distance = (unsigned long)(t >> 2) + ((unsigned long)h << 2) + 2049;
        } else {
            /* Short match after 1 to 3 literals: 2 bytes, 1 to 1024 back. */
            length = 2;
            distance = (unsigned long)(t >> 2) + ((unsigned long)h << 2) + 1;
        }
        *trailing = t & 3;
    }
    return copy_match(d, distance, length);
}

int brikk_stream_decode(const unsigned char *in, size_t in_len, unsigned char *out,
                        size_t out_cap, size_t *out_len)
{
    struct decoder d;
    unsigned state = 0; /* literals the last instruction copied: 0, 1 to 3, or 4 for more */
    int result = BRIKK_STREAM_OK;
    d.in = in;
    d.in_len = in_len;
    d.ip = 0;
    d.out = out;
    d.out_cap = out_cap;
    d.op = 0;

    /* The first byte: above 17, a literal run of that many less 17. */
    if (in_len > 0 && in[0] > 17) {
        unsigned long count = (unsigned long)in[0] - 17;
        d.ip = 1;
        result = copy_literals(&d, count);
        state = count < 4 ? (unsigned)count : 4;
    }

    while (result == BRIKK_STREAM_OK) {
        unsigned t;
        unsigned trailing = 0;
        int end = 0;
        if (state == 0) {
            /* An instruction starts only with 3 bytes of the stream left. */
            if (!input_has(&d, 3)) {
                result = BRIKK_STREAM_INPUT_OVERRUN;
                break;
            }
            t = d.in[d.ip++]; /* one of the 3 bytes just checked */
            if (t < 16) {
                /* Literal run: 4 to 18 bytes, or 19 and more. */
                unsigned long count = (unsigned long)t + 3;
                if (t == 0 && (result = read_extension(&d, 15 + 3, &count)) != BRIKK_STREAM_OK)
                    break;
                if ((result = copy_literals(&d, count)) != BRIKK_STREAM_OK)
                    break;
                state = 4;
                continue;
            }
        } else if ((result = read_byte(&d, &t)) != BRIKK_STREAM_OK) {
            /* After literals the next instruction is a match. The literal
               copy made sure of 3 more bytes, so this and the match's byte
               `H` are always there; the reads are checked all the same. */
            break;
        }
        if ((result = decode_match(&d, t, t < 16 ? state : 0, &trailing, &end)) != BRIKK_STREAM_OK)
            break;
        if (end) {
            result = d.ip == d.in_len ? BRIKK_STREAM_OK : BRIKK_STREAM_INPUT_NOT_CONSUMED;
            break;
        }
        /* The literals after a match: none, or 1 to 3. */
        state = trailing;
        if (trailing > 0)
            result = copy_literals(&d, trailing);
    }
    *out_len = d.op;
    return result;
}
