// The engine reports on the standard streams; the fuzzers do not need to see it.
#pragma once

#include <cstdlib>
#include <cstring>

// Adds -close_fd_mask=3 unless given: libFuzzer keeps its own report stream.
inline void fuzz_quiet(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; i++) {
        if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0)
            return;
    }
    // Kept for the life of the process, as libFuzzer reads it to the end.
    static char **args = nullptr;
    args = static_cast<char **>(calloc(size_t(*argc) + 2, sizeof(char *)));
    args[0] = (*argv)[0];
    args[1] = const_cast<char *>("-close_fd_mask=3");
    for (int i = 1; i < *argc; i++)
        args[i + 1] = (*argv)[i];
    *argc += 1;
    *argv = args;
}
