/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The in-place margin lzo1x_1_compress's streams need: for each file named,
   and for data that barely shrinks made here, the fewest bytes beyond the
   data's length a room needs for brikk_stream_decode_in_place to restore
   the stream laid at the room's end (found by halving, as restore --margin
   finds it), beside n / 255 and the library's own bound, n / 16 + 67.
     in_place_margin [--search] [FILE...]
   --search adds the search for the worst case: a compressible part (zero
   bytes, text, or a pattern) followed by random bytes, at 12 sizes of each
   part; random bytes in which every k-th block of 64 bytes repeats an
   earlier one, for k from 1 to 64; random bytes with 4 bytes copied from
   100 to 40000 back after every run of 1 to 60, alone and with the first
   64th of the data zero bytes. It prints the largest margin, as a share of n, of a stream
   shorter than its data (one a container holds) of 64 KiB or more, and how
   close any came to n / 16 + 67. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lzo/lzo1x.h>

#include "stream_decoder.h"

static unsigned char work[LZO1X_1_MEM_COMPRESS];

/* The margin of `data` (`n` bytes) compressed by the library, with the
   stream's length in `*stream_len`; -1 when the library fails or memory
   runs out. */
static long margin_of(const unsigned char *data, size_t n, size_t *stream_len)
{
    unsigned char *stream = malloc(n + n / 16 + 67);
    unsigned char *room;
    lzo_uint m = 0;
    size_t low;
    size_t high;
    size_t out_len;
    if (stream == NULL || lzo1x_1_compress(data, n, stream, &m, work) != LZO_E_OK ||
        (room = malloc(n + m + 1)) == NULL) {
        free(stream);
        return -1;
    }
    *stream_len = m;
    low = m > n ? m - n : 0;
    high = m;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        memcpy(room + n + middle - m, stream, m);
        const int outcome = brikk_stream_decode_in_place(room, n + middle, m, &out_len);
        if (outcome == BRIKK_STREAM_OK && (out_len != n || memcmp(room, data, n) != 0)) {
            fprintf(stderr, "in_place_margin: restored in place to other data\n");
            exit(1);
        }
        if (outcome == BRIKK_STREAM_OK)
            high = middle;
        else
            low = middle + 1;
    }
    free(room);
    free(stream);
    return (long)low;
}

static unsigned long state = 1;

static unsigned char next_random(void)
{
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    return (unsigned char)(state >> 56);
}

static double worst = -1;
static char worst_what[200];
static long closest = -1000000000L;

static void report(const char *what, const unsigned char *data, size_t n, int quiet)
{
    size_t m = 0;
    const long margin = margin_of(data, n, &m);
    const double share = (double)margin / (double)n;
    if (margin - (long)(n / 16 + 67) > closest)
        closest = margin - (long)(n / 16 + 67);
    if (m < n && n >= 65536 && share > worst) {
        worst = share;
        snprintf(worst_what, sizeof worst_what, "%s: n %lu, stream %lu, margin %ld", what,
                 (unsigned long)n, (unsigned long)m, margin);
    }
    if (!quiet)
        printf("| %s | %lu | %lu | %ld | %lu | %lu |\n", what, (unsigned long)n,
               (unsigned long)m, margin, (unsigned long)(n / 255),
               (unsigned long)(n / 16 + 67));
}

static void search(void)
{
    static const size_t sizes[12] = {0,    1,     17,    100,    1000,    4095,
                                     4096, 20000, 65536, 300000, 1000000, 4000000};
    static const char text[] = "the boot image and its assets, one block of firmware\n";
    unsigned char *data = malloc(8000000);
    size_t a;
    size_t b;
    size_t i;
    int kind;
    unsigned k;
    char what[100];
    unsigned long cases = 0;
    for (kind = 0; kind < 3; ++kind) {
        for (a = 0; a < 12; ++a) {
            for (b = 0; b < 12; ++b) {
                const size_t n = sizes[a] + sizes[b];
                if (n == 0)
                    continue;
                for (i = 0; i < sizes[a]; ++i)
                    data[i] = kind == 0   ? 0
                              : kind == 1 ? (unsigned char)text[i % (sizeof text - 1)]
                                          : (unsigned char)(i % 7 * 31);
                for (; i < n; ++i)
                    data[i] = next_random();
                snprintf(what, sizeof what, "%s then random", kind == 0   ? "zeros"
                                                              : kind == 1 ? "text"
                                                                          : "pattern");
                report(what, data, n, 1);
                ++cases;
            }
        }
    }
    for (k = 1; k <= 64; ++k) {
        const size_t n = 4000000;
        for (i = 0; i < n; ++i)
            data[i] = next_random();
        for (i = 64; i + 64 <= n; i += 64)
            if (i / 64 % k == 0)
                memcpy(data + i, data + (size_t)next_random() % (i / 64) * 64 % i, 64);
        snprintf(what, sizeof what, "random, every %u-th block repeated", k);
        report(what, data, n, 1);
        ++cases;
    }
    /* Random bytes with a copy of 4 earlier bytes, `distance` back, after
       every `run` random ones: short matches between literal runs, the
       costliest pattern the stream's instructions allow. */
    for (k = 1; k <= 60; ++k) {
        static const size_t distances[4] = {100, 3000, 20000, 40000};
        const size_t n = 1000000;
        const size_t run = k;
        size_t d;
        for (d = 0; d < 4; ++d) {
            size_t at = 0;
            for (i = 0; i < n; ++i)
                data[i] = next_random();
            for (at = distances[d]; at + run + 4 <= n; at += run + 4)
                memcpy(data + at + run, data + at + run - distances[d], 4);
            snprintf(what, sizeof what, "random, 4 bytes from %lu back after every %lu",
                     (unsigned long)distances[d], (unsigned long)run);
            report(what, data, n, 1);
            /* The same with its first 64th zero bytes: a stream shorter
               than the data, as a container holds. */
            memset(data, 0, n / 64);
            strcat(what, ", first 64th zeros");
            report(what, data, n, 1);
            cases += 2;
        }
    }
    printf("\nsearched %lu cases; the largest margin of a stream shorter than its data, 64 KiB or more: n / %.0f"
           " (%s); the closest any came to n / 16 + 67: %ld bytes\n",
           cases, 1 / worst, worst_what, closest);
    free(data);
}

int main(int argc, char **argv)
{
    int i;
    int searching = 0;
    if (lzo_init() != LZO_E_OK)
        return 2;
    printf("| data | n | stream | margin | n / 255 | n / 16 + 67 |\n|---|---:|---:|---:|---:|---:|\n");
    for (i = 1; i < argc; ++i) {
        FILE *in;
        long size;
        unsigned char *data;
        const char *name;
        if (strcmp(argv[i], "--search") == 0) {
            searching = 1;
            continue;
        }
        in = fopen(argv[i], "rb");
        if (in == NULL || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) <= 0 ||
            fseek(in, 0, SEEK_SET) != 0 || (data = malloc((size_t)size)) == NULL ||
            fread(data, 1, (size_t)size, in) != (size_t)size) {
            fprintf(stderr, "in_place_margin: %s cannot be read\n", argv[i]);
            return 1;
        }
        fclose(in);
        name = strrchr(argv[i], '/') != NULL ? strrchr(argv[i], '/') + 1 : argv[i];
        report(name, data, (size_t)size, 0);
        free(data);
    }
    if (searching)
        search();
    return 0;
}
