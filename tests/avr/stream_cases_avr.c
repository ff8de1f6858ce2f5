/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The stream table on a 16-bit AVR (int is 16 bits there), run in simavr:
   the decoder restores or refuses each hand-made stream as the library
   does. Prints a line for each row that fails and a closing count on the
   first serial port. Rows whose room does not fit this chip's memory are
   skipped and counted. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdio.h>
#include <string.h>

#include "stream_cases.h"
#include "stream_decoder.h"

#define MOST_STREAM 600u
#define MOST_ROOM 3000u

static unsigned char stream[MOST_STREAM];
static unsigned char expected[MOST_ROOM];
static unsigned char restored[MOST_ROOM + 1];

static int put(char c, FILE *file)
{
    (void)file;
    loop_until_bit_is_set(UCSR0A, UDRE0);
    UDR0 = (uint8_t)c;
    return 0;
}

static FILE serial = FDEV_SETUP_STREAM(put, NULL, _FDEV_SETUP_WRITE);

int main(void)
{
    unsigned passed = 0;
    unsigned failed = 0;
    unsigned skipped = 0;
    size_t i;
    UCSR0B = (uint8_t)(1 << TXEN0);
    stdout = &serial;
    for (i = 0; i < sizeof stream_cases / sizeof stream_cases[0]; ++i) {
        const struct stream_case *c = &stream_cases[i];
        unsigned long length;
        unsigned long written;
        size_t out_len = 0;
        int outcome;
        if (c->room > MOST_ROOM) {
            ++skipped;
            continue;
        }
        length = stream_case_bytes(c->stream, stream, MOST_STREAM);
        written = stream_case_bytes(c->written, expected, MOST_ROOM);
        if (length > MOST_STREAM || written > MOST_ROOM) {
            ++skipped;
            continue;
        }
        outcome = brikk_stream_decode(stream, (size_t)length, restored, (size_t)c->room, &out_len);
        if (outcome == c->outcome && out_len == written && memcmp(restored, expected, out_len) == 0) {
            ++passed;
        } else {
            ++failed;
            printf("failed: %s (outcome %d, %u bytes)\n", c->rule, outcome, (unsigned)out_len);
        }
    }
    printf("int is %u bits\n", (unsigned)(8 * sizeof(int)));
    printf("%u passed, %u failed, %u skipped\n", passed, failed, skipped);
    cli();
    sleep_cpu();
    for (;;) {
    }
}
