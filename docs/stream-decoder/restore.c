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
   memory and writes the data to OUTPUT. Exit statuses:
     0  restored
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
        fprintf(stderr, "usage: restore CONTAINER OUTPUT\n");
        return 1;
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
