/* Loaded with LD_PRELOAD into the programs of an end-to-end run, it makes step two slow to
 * start: the program that runs from a work directory (a directory named quillfern_temp_<n>)
 * writes its process id to the file named by STALL_START_MARKER and then waits, before its main
 * function, until a line can be read from the FIFO named by STALL_START_FIFO. Every other
 * program, and every program when the two variables are unset, runs on at once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "workdirprocess.h"

__attribute__((constructor)) static void stallStart(void)
{
    const char* fifo = getenv("STALL_START_FIFO");
    const char* marker = getenv("STALL_START_MARKER");
    if (!fifo || !marker || !runsFromWorkDir())
        return;
    /* Written whole under another name first: the test never reads half a number. */
    char partial[4096];
    snprintf(partial, sizeof partial, "%s.part", marker);
    FILE* out = fopen(partial, "w");
    if (!out)
        return;
    fprintf(out, "%d\n", (int)getpid());
    fclose(out);
    rename(partial, marker);
    const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char byte;
    while (read(fd, &byte, 1) == 1 && byte != '\n') {
    }
    close(fd);
}
