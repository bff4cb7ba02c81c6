/* Loaded with LD_PRELOAD into the programs of an end-to-end run, it stops step two's replacement
 * where a kill leaves the most behind: every staging file written beside its installed file and
 * none of them moved into place yet. The first syncfs of the program that runs from a work
 * directory (a directory named quillfern_temp_<n>), which makes the staging files durable before
 * they are moved, writes the process id to the file named by HOLD_SYNC_MARKER and never returns:
 * the test kills the program there. Every other program, and every program when the variable is
 * unset or empty, syncs as it would.
 * HOLD_EXCHANGE_MARKER does the same one step later, in the middle of putting one file in place:
 * the first exchange of a staging file with its installed file is made, then the process id is
 * written and the thread never returns, before the previous file has gone to its backup name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "workdirprocess.h"

static void holdForTheKill(const char* marker)
{
    /* Written whole under another name first: the test never reads half a number. */
    char partial[4096];
    snprintf(partial, sizeof partial, "%s.part", marker);
    FILE* out = fopen(partial, "w");
    if (out) {
        fprintf(out, "%d\n", (int)getpid());
        fclose(out);
        rename(partial, marker);
    }
    for (;;)
        pause();
}

int syncfs(int fd)
{
    const char* marker = getenv("HOLD_SYNC_MARKER");
    if (marker && *marker && runsFromWorkDir())
        holdForTheKill(marker);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    return real ? real(fd) : -1;
}

int renameat2(int sourceDir, const char* source, int targetDir, const char* target, unsigned int flags)
{
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    const int result = real ? real(sourceDir, source, targetDir, target, flags) : -1;
    const char* marker = getenv("HOLD_EXCHANGE_MARKER");
    if (result == 0 && (flags & RENAME_EXCHANGE) != 0 && marker && *marker && runsFromWorkDir())
        holdForTheKill(marker);
    return result;
}
