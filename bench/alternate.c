// SPDX-License-Identifier: GPL-2.0-or-later
// Whole-process wall time of a few commands, run in turn, with the order
// rotating every round so that drift of the machine touches them alike, and
// OUTPUT removed before every run (each run creates its output). Standard
// output goes to /dev/null. Prints the median and quartiles of each in
// microseconds. For differences of a tenth of a millisecond, which the
// paired rounds of small_files.py cannot resolve.
//   alternate ROUNDS OUTPUT "COMMAND ARG..." "COMMAND ARG..." ...
// A command is split at spaces; its program is a path, not looked up.
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMostCommands = 8, kMostArguments = 15 };

static double microseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

static int ascending(const void* left, const void* right) {
    const double a = *(const double*)left;
    const double b = *(const double*)right;
    return (a > b) - (a < b);
}

int main(int argc, char** argv) {
    if (argc < 4 || argc - 3 > kMostCommands || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: alternate ROUNDS OUTPUT \"COMMAND ARG...\" ... (at most %d)\n",
                kMostCommands);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const char* output = argv[2];
    const int count = argc - 3;
    char* words[kMostCommands][kMostArguments + 1] = {{0}};
    for (int k = 0; k < count; ++k) {
        int n = 0;
        for (char* word = strtok(argv[3 + k], " "); word != NULL; word = strtok(NULL, " ")) {
            if (n == kMostArguments) {
                fprintf(stderr, "alternate: more than %d words in a command\n", kMostArguments);
                return 2;
            }
            words[k][n++] = word;
        }
        if (n == 0) {
            fprintf(stderr, "alternate: an empty command\n");
            return 2;
        }
    }
    double* times = calloc((size_t)rounds * (size_t)count, sizeof *times);
    if (times == NULL) {
        perror("alternate");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < count; ++turn) {
            const int k = (turn + round) % count;
            (void)unlink(output);
            const double start = microseconds();
            pid_t child = 0;
            if (posix_spawn(&child, words[k][0], &actions, NULL, words[k], environ) != 0) {
                fprintf(stderr, "alternate: cannot run %s\n", words[k][0]);
                return 1;
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child) {
                perror("alternate");
                return 1;
            }
            times[(size_t)k * (size_t)rounds + (size_t)round] = microseconds() - start;
        }
    }
    for (int k = 0; k < count; ++k) {
        double* own = times + (size_t)k * (size_t)rounds;
        qsort(own, (size_t)rounds, sizeof *own, ascending);
        printf("%9.1f us median, %9.1f to %9.1f quartiles:", own[rounds / 2], own[rounds / 4],
               own[3 * rounds / 4]);
        for (int n = 0; words[k][n] != NULL; ++n) {
            printf(" %s", words[k][n]);
        }
        printf("\n");
    }
    posix_spawn_file_actions_destroy(&actions);
    free(times);
    return 0;
}
