// Stands in for a kernel without pidfd_open (before 5.3) and close_range (before 5.9):
// linked into a program, these fail as the C library's do there, and take their place.
#include <cerrno>
#include <sys/types.h>

extern "C" int pidfd_open(pid_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

extern "C" int close_range(unsigned int, unsigned int, int) {
    errno = ENOSYS;
    return -1;
}
