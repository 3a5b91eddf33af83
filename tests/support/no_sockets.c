/* LD_PRELOAD shim: every socket() call fails, as in a sandbox that allows the
 * process no network at all. */
#include <errno.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    (void)domain;
    (void)type;
    (void)protocol;
    errno = EACCES;
    return -1;
}
