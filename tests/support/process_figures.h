// The test process's own figures on POSIX: resident memory, open descriptors,
// and raising the descriptor limit for tests that hold thousands of sockets.
#ifndef RAVLIN_TEST_PROCESS_FIGURES_H
#define RAVLIN_TEST_PROCESS_FIGURES_H

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace ravlin::test {

inline long resident_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

inline int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        --n;  // the directory's own descriptor
    }
    return n;
}

// Raises the soft limit to `wanted` where the hard limit allows; false if it cannot.
inline bool raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace ravlin::test

#endif
