// LD_PRELOAD shim for the stock-host test and the benchmarks: caps every SO_RCVBUF request at what a
// stock Linux allows an unprivileged process (net.core.rmem_max = 212,992), so a
// machine whose limit was raised can still measure the stock case without
// changing its sysctls. VESTRA_BENCH_RMEM_MAX sets another cap. SO_RCVBUFFORCE
// is left to the kernel: in a user namespace it refuses it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

enum { STOCK_RMEM_MAX = 212992 };

typedef int (*SetSockOpt)(int, int, int, const void*, socklen_t);

static int receiveBufferCap(void)
{
    const char* text = getenv("VESTRA_BENCH_RMEM_MAX");
    return text ? atoi(text) : STOCK_RMEM_MAX;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    static SetSockOpt real;
    if (!real) {
        *(void**)&real = dlsym(RTLD_NEXT, "setsockopt"); /* POSIX's way past ISO C's pointer rule */
    }
    if (level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int) && *(const int*)value > receiveBufferCap()) {
        const int capped = receiveBufferCap();
        return real(fd, level, name, &capped, length);
    }
    return real(fd, level, name, value, length);
}
