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
/* restore CONTAINER OUTPUT: restores a brikk container with the stream
   decoder alone, no LZO library, reading the container as the format
   document's rules for readers say. It reads the whole container into
   memory and writes the data to OUTPUT.
   restore --margin CONTAINER: prints the container's in-place margin, the
   fewest bytes a room needs beyond the data's length for the payload,
   laid at the room's end, to be restored there in place. Exit statuses:
     0  restored (or the margin printed)
     1  wrong command line
     2  the container cannot be read
     3  not a container: shorter than 12 bytes, or not the magic
     4  no memory for the data
     5  the stream is refused (the decoder's outcome is printed)
     6  the output cannot be written
     7  the stream restores to fewer bytes than the header announces:
        debrikk, and the format document's rules for readers, keep the
        shorter data with status 0; a boot loader that will run the image
        wants all of it or nothing. Neither proves the data intact (the
        format has no checksum): a CRC or a signature of the image is the
        caller's to add and check. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stream_decoder.h"

/* The unsigned 32-bit little-endian number at `bytes`: a header's size. */
static unsigned long header_number(const unsigned char *bytes)
{
    return (unsigned long)bytes[0] | (unsigned long)bytes[1] << 8 |
           (unsigned long)bytes[2] << 16 | (unsigned long)bytes[3] << 24;
}

/* Restores the container in `file` (`file_len` bytes) into `out`, which has
   room for `out_cap` bytes, and gives the data's length in `*out_len`.
   Gives the decoder's outcome, -1 for a file that is not a container, or
   -2 for a stream that restores to another length than the header's
   uncompressed_size: stricter than debrikk, which keeps the shorter data. */
int restore_container(const unsigned char *file, size_t file_len, unsigned char *out,
                      size_t out_cap, size_t *out_len)
{
    static const unsigned char magic[4] = {'L', 'Z', 'O', 0};
    unsigned long m;
    size_t payload_len;
    int outcome;
    *out_len = 0;
    if (file_len < 12 || memcmp(file, magic, 4) != 0)
        return -1;
    /* The room, which the caller gave, has the header's uncompressed_size.
       At most compressed_size bytes after the header are read, and no more
       than the file holds: a file cut short is refused by the decoder (-4). */
    m = header_number(file + 8);
    payload_len = m < file_len - 12 ? (size_t)m : file_len - 12;
    outcome = brikk_stream_decode(file + 12, payload_len, out, out_cap, out_len);
    if (outcome == BRIKK_STREAM_OK && *out_len != header_number(file + 4))
        return -2;
    return outcome;
}

/* The in-place margin of the container in `file` (`file_len` bytes): the
   fewest bytes beyond the header's uncompressed_size that a room must have
   for brikk_stream_decode_in_place to restore the payload laid at its end.
   Gives it in `*margin` with 0, or what restore_container gives for the
   container when that is not 0, or -3 without memory for the room. A
   larger room never overtakes where a smaller one did not (the decoder
   reads and writes the same bytes in both, up to where the smaller one
   would stop), so the fewest is found by halving. */
int in_place_margin(const unsigned char *file, size_t file_len, size_t *margin)
{
    size_t n = 0;
    size_t payload_len;
    size_t low;
    size_t high;
    size_t out_len;
    unsigned char *room;
    int outcome;
    *margin = 0;
    /* Restored apart into a room of the data's length first: then the
       payload as margin suffices, since the room's first n bytes are free
       of the stream until the data is written. */
    room = file_len >= 12 && header_number(file + 4) <= (size_t)-1
               ? (unsigned char *)malloc((size_t)header_number(file + 4) + 1)
               : NULL;
    if (room == NULL)
        return file_len < 12 ? -1 : -3;
    outcome = restore_container(file, file_len, room, (size_t)header_number(file + 4), &n);
    free(room);
    if (outcome != BRIKK_STREAM_OK)
        return outcome;
    payload_len = header_number(file + 8) < file_len - 12 ? (size_t)header_number(file + 8)
                                                            : file_len - 12;
    if (n > (size_t)-1 - payload_len || (room = (unsigned char *)malloc(n + payload_len + 1)) == NULL)
        return -3;
    /* The fewest that works lies in low .. high; the payload must fit. */
    low = payload_len > n ? payload_len - n : 0;
    high = payload_len;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        memcpy(room + n + middle - payload_len, file + 12, payload_len);
        if (brikk_stream_decode_in_place(room, n + middle, payload_len, &out_len) ==
            BRIKK_STREAM_OK)
            high = middle;
        else
            low = middle + 1;
    }
    free(room);
    *margin = low;
    return 0;
}

/* Reads the whole of `path` into `*bytes` (allocated) and gives its length
   in `*length`; 0 on success, or the status to end with. */
static int read_container(const char *path, unsigned char **bytes, size_t *length)
{
    FILE *in = fopen(path, "rb");
    size_t size = 0;
    size_t room = 1 << 16;
    unsigned char *buffer = NULL;
    if (in == NULL)
        return 2;
    for (;;) {
        unsigned char *larger = (unsigned char *)realloc(buffer, room);
        if (larger == NULL) {
            free(buffer);
            fclose(in);
            return 4;
        }
        buffer = larger;
        size += fread(buffer + size, 1, room - size, in);
        if (size < room)
            break;
        if (room > (size_t)-1 / 2) {
            free(buffer);
            fclose(in);
            return 4;
        }
        room *= 2;
    }
    if (ferror(in)) {
        free(buffer);
        fclose(in);
        return 2;
    }
    fclose(in);
    *bytes = buffer;
    *length = size;
    return 0;
}

int main(int argc, char **argv)
{
    unsigned char *file = NULL;
    unsigned char *out;
    size_t file_len = 0;
    size_t out_len = 0;
    unsigned long n;
    FILE *output;
    int status;
    int outcome;
    if (argc != 3) {
        fprintf(stderr, "usage: restore CONTAINER OUTPUT\n       restore --margin CONTAINER\n");
        return 1;
    }
    if (strcmp(argv[1], "--margin") == 0) {
        size_t margin;
        if ((status = read_container(argv[2], &file, &file_len)) != 0) {
            fprintf(stderr, "restore: %s: %s\n", argv[2],
                    status == 2 ? "cannot be read" : "no memory for it");
            return status;
        }
        outcome = in_place_margin(file, file_len, &margin);
        free(file);
        if (outcome == 0) {
            printf("%lu\n", (unsigned long)margin);
            return 0;
        }
        fprintf(stderr, "restore: %s: %s (%d)\n", argv[2],
                outcome == -1   ? "not a container"
                : outcome == -2 ? "restores another length than announced"
                : outcome == -3 ? "no memory for it"
                                : "the stream is refused",
                outcome);
        return outcome == -1 ? 3 : outcome == -2 ? 7 : outcome == -3 ? 4 : 5;
    }
    if ((status = read_container(argv[1], &file, &file_len)) != 0) {
        fprintf(stderr, "restore: %s: %s\n", argv[1],
                status == 2 ? "cannot be read" : "no memory for it");
        return status;
    }
    if (file_len < 12) {
        fprintf(stderr, "restore: %s: not a container\n", argv[1]);
        free(file);
        return 3;
    }
    /* A room of exactly uncompressed_size bytes (at least one, for malloc). */
    n = header_number(file + 4);
    out = n <= (size_t)-1 ? (unsigned char *)malloc(n > 0 ? (size_t)n : 1) : NULL;
    if (out == NULL) {
        fprintf(stderr, "restore: no memory for %lu bytes\n", n);
        free(file);
        return 4;
    }
    outcome = restore_container(file, file_len, out, (size_t)n, &out_len);
    free(file);
    if (outcome == -1) {
        fprintf(stderr, "restore: %s: not a container\n", argv[1]);
        free(out);
        return 3;
    }
    if (outcome == -2) {
        fprintf(stderr, "restore: %s: restores %lu bytes, not the %lu announced\n", argv[1],
                (unsigned long)out_len, n);
        free(out);
        return 7;
    }
    if (outcome != BRIKK_STREAM_OK) {
        fprintf(stderr, "restore: %s: the stream is refused (%d)\n", argv[1], outcome);
        free(out);
        return 5;
    }
    output = fopen(argv[2], "wb");
    status = output == NULL || fwrite(out, 1, out_len, output) != out_len;
    if (output != NULL && fclose(output) != 0)
        status = 1;
    free(out);
    if (status != 0) {
        fprintf(stderr, "restore: %s: cannot be written\n", argv[2]);
        return 6;
    }
    return 0;
}
