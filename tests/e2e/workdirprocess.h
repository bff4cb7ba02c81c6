/* For the end-to-end tests' preloaded libraries: whether this process is an updater that runs
 * from a work directory (a directory named quillfern_temp_<n>), that is, step two. */
#pragma once

#include <string.h>
#include <unistd.h>

#define WORK_DIR_PREFIX "quillfern_temp_"

static int runsFromWorkDir(void)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (!slash)
        return 0;
    *slash = '\0';
    const char* dir = strrchr(exe, '/');
    dir = dir ? dir + 1 : exe;
    return strncmp(dir, WORK_DIR_PREFIX, strlen(WORK_DIR_PREFIX)) == 0;
}
