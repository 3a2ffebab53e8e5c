#include "sandbox.h"

#include "protocol.h"

#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

using namespace decoder::protocol;

#ifdef TESSELLA_ADDRESS_SANITIZER
static_assert(memoryLimitMB == 3072, "the sanitizer's allocation limit below says the same");
#endif

#ifdef TESSELLA_ADDRESS_SANITIZER
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool fail(std::string& failure, const char* step) {
    failure = std::string(step) + ": " + std::strerror(errno);
    return false;
}

// LibRaw's demosaicing runs OpenMP loops, whose runtime would start a thread per
// processor for them; the filter forbids new threads, so they run on this one. Found
// by name: whichever OpenMP runtime a decoding library brought is the one to tell.
void keepOpenMpOnThisThread() {
    using SetNumThreads = void (*)(int);
    if (void* const symbol = dlsym(RTLD_DEFAULT, "omp_set_num_threads")) {
        reinterpret_cast<SetNumThreads>(symbol)(1);
    }
}

// Kernels before 5.9 have no close_range: the descriptors /proc lists are closed instead.
bool closeListedDescriptors(int lowest) {
    DIR* const listing = opendir("/proc/self/fd");
    if (!listing) {
        return false;
    }
    const int own = dirfd(listing);
    std::vector<int> open;
    while (const dirent* entry = readdir(listing)) {
        const int fd = std::atoi(entry->d_name);
        if (fd >= lowest && fd != own) {
            open.push_back(fd);
        }
    }
    closedir(listing);
    for (const int fd : open) {
        close(fd);
    }
    return true;
}

bool closeOtherDescriptors() {
    if (!decoder::closeDescriptorsFrom(descriptorCount)) {
        return false;
    }
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    if (!decoder::standardErrorKept) {
        close(STDERR_FILENO);
    }
    return true;
}

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    return setrlimit(resource, &limit) == 0;
}

// The pixels are written into their memfd with pwrite, which the file size limit
// bounds too; the parent sealed the memfd against growing, so no write can reach past
// the size it gave. Without pixels to write (a header request), nothing is written.
rlim_t pixelSpaceSize() {
    struct stat status {};
    return fstat(pixelsFd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<rlim_t>(status.st_size) : 0;
}

// The CPU limit's soft edge sends SIGXCPU, the hard one a second later SIGKILL.
bool setResourceLimits() {
    const rlim_t pixelSpace = pixelSpaceSize();
    constexpr rlim_t megabyte = rlim_t{1} << 20;
    return (sanitized || setLimit(RLIMIT_AS, memoryLimitMB * megabyte, memoryLimitMB * megabyte)) &&
           setLimit(RLIMIT_CPU, cpuLimitSeconds, cpuLimitSeconds + 1) &&
           setLimit(RLIMIT_FSIZE, pixelSpace, pixelSpace) &&
           setLimit(RLIMIT_NOFILE, descriptorCount, descriptorCount) && setLimit(RLIMIT_CORE, 0, 0);
}

// A trapped system call's arguments and result, in the registers the kernel saved.
#if defined(__x86_64__)
greg_t& syscallArgument(mcontext_t& registers, int index) {
    constexpr int order[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
    return registers.gregs[order[index]];
}
greg_t& syscallResult(mcontext_t& registers) { return registers.gregs[REG_RAX]; }
#elif defined(__aarch64__)
unsigned long long& syscallArgument(mcontext_t& registers, int index) { return registers.regs[index]; }
unsigned long long& syscallResult(mcontext_t& registers) { return registers.regs[0]; }
#else
#error "the trapped newfstatat needs this machine's system-call registers"
#endif

// glibc's fstat is newfstatat(fd, "", buffer, AT_EMPTY_PATH). The filter cannot read a
// path, so the call is trapped and done here as the fstat it is; any other use (a path
// names a file: whether it exists, its size and owner) fails with EPERM.
void onTrappedStat(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    mcontext_t& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
    const auto path = reinterpret_cast<const char*>(syscallArgument(registers, 1));
    const bool onDescriptor = (syscallArgument(registers, 3) & AT_EMPTY_PATH) != 0 && (!path || *path == '\0');
    long result = -EPERM;
    if (onDescriptor) {
        result = syscall(SYS_fstat, syscallArgument(registers, 0), syscallArgument(registers, 2));
        result = result < 0 ? -errno : result;
    }
    syscallResult(registers) = result;
    errno = savedErrno;
}

bool handleTrappedStat() {
    struct sigaction trapped {};
    trapped.sa_sigaction = onTrappedStat;
    trapped.sa_flags = SA_SIGINFO;
    sigemptyset(&trapped.sa_mask);
    return sigaction(SIGSYS, &trapped, nullptr) == 0;
}

// As libseccomp's SCMP_A* macros (for a masked comparison `a` is the mask, `b` the
// value), without the field they leave to default, which clang warns about.
scmp_arg_cmp argument(unsigned index, scmp_compare compare, scmp_datum_t a, scmp_datum_t b = 0) {
    return {index, compare, a, b};
}

struct FilterReleaser {
    void operator()(void* filter) const { seccomp_release(filter); }
};

// Everything not allowed here kills the process.
bool loadSyscallFilter() {
    const std::unique_ptr<void, FilterReleaser> filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter) {
        return false;
    }
    void* const ctx = filter.get();
    bool added = true;
    const auto allow = [&](int syscall) { added = added && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, syscall, 0) == 0; };
    // Reading the picture and the memory to decode it in: mapped files and the heap.
    for (const int syscall :
         {SCMP_SYS(read),          SCMP_SYS(pread64),      SCMP_SYS(readv),   SCMP_SYS(lseek),
          SCMP_SYS(fstat),         SCMP_SYS(close),        SCMP_SYS(brk),
          SCMP_SYS(munmap),        SCMP_SYS(mremap),       SCMP_SYS(madvise), SCMP_SYS(futex),
          SCMP_SYS(clock_gettime), SCMP_SYS(getpid),       SCMP_SYS(gettid),  SCMP_SYS(rt_sigprocmask),
          SCMP_SYS(sigaltstack),   SCMP_SYS(rt_sigreturn), SCMP_SYS(exit),    SCMP_SYS(exit_group)}) {
        allow(syscall);
    }
    // Done by onTrappedStat.
    added = added && seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0) == 0;
    // Memory never becomes executable.
    for (const int syscall : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        added = added &&
                seccomp_rule_add(ctx, SCMP_ACT_ALLOW, syscall, 1, argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    }
    // abort() signals the process itself; no other process can be signalled.
    added = added && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                                      argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))) == 0;
    // Writes go to the reply pipe only; a library's warning to another descriptor just fails.
    for (const int syscall : {SCMP_SYS(write), SCMP_SYS(writev)}) {
        if (sanitized) {
            allow(syscall);
            continue;
        }
        added = added && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, syscall, 1, argument(0, SCMP_CMP_EQ, replyFd)) == 0 &&
                seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EBADF), syscall, 1, argument(0, SCMP_CMP_NE, replyFd)) == 0;
    }
    // The pixels go into their memfd by pwrite only.
    added =
        added && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pwrite64), 1, argument(0, SCMP_CMP_EQ, pixelsFd)) == 0;
    // libtiff asks for the machine's memory size; it copes without.
    added = added && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(sysinfo), 0) == 0;
    return added && seccomp_load(ctx) == 0;
}

} // namespace

#ifdef TESSELLA_ADDRESS_SANITIZER
// Read before main, when no string can be built. Without an address-space limit, the
// sanitizer's allocator refuses the allocations the limit would have refused, and
// returns null as malloc does. A crash ends the process with its own signal, as
// without the sanitizer: its report would need files the filter does not allow.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=3072:handle_segv=0";
}
#endif

namespace decoder {

bool closeDescriptorsFrom(int lowest) {
    return close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0 || closeListedDescriptors(lowest);
}

void prepareConfinement() {
    static const bool prepared = [] {
        keepOpenMpOnThisThread();
        seccomp_api_get();
        return true;
    }();
    (void)prepared;
}

bool confine(std::string& failure) {
    prepareConfinement();
    if (!closeOtherDescriptors()) {
        return fail(failure, "closing the other descriptors");
    }
    if (clearenv() != 0) {
        return fail(failure, "clearing the environment");
    }
    if (!setResourceLimits()) {
        return fail(failure, "setting the resource limits");
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail(failure, "forbidding new privileges");
    }
    if (!handleTrappedStat()) {
        return fail(failure, "handling the trapped stat");
    }
    if (!loadSyscallFilter()) {
        return fail(failure, "loading the system-call filter");
    }
    return true;
}

} // namespace decoder
