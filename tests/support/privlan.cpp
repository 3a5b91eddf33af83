/*
 * Test helpers for programs that send datagrams: guards that end the process unless it sits in the
 * private LAN's namespace, a runner that collects a child's standard output, and Devices, which
 * starts the simulator through the device launcher. Every child is started by spawn, which hands
 * back its pid and the read end of its stdout pipe. The pipe is also how Devices talks to the
 * simulator: the constructor reads until "READY", and received() calls settle(), which sends
 * SIGUSR1 and reads until "SETTLED\n", before it reads the log file. The destructor sends SIGTERM,
 * reaps the child, and only then closes the pipe and removes the log.
 */
#include "privlan.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>

#include "text.h"

namespace privlan {

// std::exit does not unwind the stack, so a Devices in a caller's scope is not destroyed; its
// simulator is then ended by the death signal that spawn sets up.
void fail(const char* program, const std::string& why, int status)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(status);
}

namespace {

// The pointers borrow argv's strings, so the result is valid only while argv lives unchanged;
// execvp needs the trailing nullptr to find the end.
std::vector<char*> cArgs(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// Starts argv with its standard output on a pipe; returns the pid and the read end.
std::pair<int, int> spawn(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe(fds) != 0) {
        fail("privlan", "pipe failed");
    }
    std::vector<char*> args = cArgs(argv);
    // The pid is taken before fork so the child can tell whether the parent died before prctl took
    // effect: the child would then have a different parent, and it leaves instead of running on as
    // an orphan.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that dies (a sanitizer halting it, say) must not leave a simulator
        // behind: it would hold the test's output open and the runner would wait.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // After the two closes, the child's stdout is the only write end left, so the parent sees
        // end of file once the child closes it.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        // Only reached when execvp failed. _exit skips atexit handlers and the stdio buffers
        // copied from the parent.
        std::perror(args[0]);
        _exit(127);
    }
    // Without this close the parent would hold a write end itself, and read() in run() would never
    // return 0.
    close(fds[1]);
    return {pid, fds[0]};
}

}  // namespace

void requireInterfaces(const std::set<std::string>& expected)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        fail("privlan", "cannot list interfaces");
    }
    std::set<std::string> names;
    // A name can appear once per address, so the set keeps each name once; the comparison then
    // fails on any missing or extra interface.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        names.insert(i->ifa_name);
    }
    freeifaddrs(list);
    if (names != expected) {
        fail("privlan", "refusing to send datagrams outside a private LAN; run this through scripts/privlan");
    }
}

void requirePrivateLan()
{
    // The second network's variable selects the three-interface layout. The interfaces are checked
    // before VESTRA_PRIVLAN, so a wrong namespace is reported first.
    if (std::getenv("VESTRA_DEVICE_NETNS_2")) {
        requireInterfaces({"lo", "vkh", "vkh2"});
    } else {
        requireInterfaces({"lo", "vkh"});
    }
    if (!std::getenv("VESTRA_PRIVLAN")) {
        fail("privlan", "VESTRA_PRIVLAN is not set; run this through scripts/privlan");
    }
}

std::string requiredEnv(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as missing.
    if (!value || !*value) {
        fail("privlan", std::string(name) + " is not set; run this through ctest");
    }
    return value;
}

Finished run(const std::vector<std::string>& argv)
{
    const auto [pid, out] = spawn(argv);
    Finished finished;
    char buffer[4096];
    // The output is read to end of file before waitpid, so a child that fills the pipe cannot
    // block. status is waitpid's raw value, not an exit code.
    for (ssize_t n; (n = read(out, buffer, sizeof(buffer))) > 0;) {
        finished.output.append(buffer, size_t(n));
    }
    close(out);
    waitpid(pid, &finished.status, 0);
    return finished;
}

Devices::Devices(const std::vector<std::string>& args, int network)
{
    // mkstemp creates the file, which exists before the simulator starts, so received() can open
    // it even if nothing was logged. Only the path is passed on, so the descriptor is closed.
    char path[] = "/tmp/vestra-sim-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        fail("privlan", "cannot create the simulator log");
    }
    close(fd);
    m_logPath = path;
    // The launcher gets the network number, followed by the simulator's own command line with the
    // log path and the caller's arguments.
    std::vector<std::string> argv{requiredEnv("VESTRA_PRIVLAN_DEVICE"), "--network", std::to_string(network),
                                  requiredEnv("VESTRA_SIMULATOR"),      "--log",     m_logPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::tie(m_pid, m_output) = spawn(argv);
    std::string seen;
    char c;
    // One byte at a time, so nothing written after READY is taken from the pipe; settle() reads
    // its reply from the same pipe. End of file also stops the loop.
    while (seen.find("READY") == std::string::npos && read(m_output, &c, 1) == 1) {
        seen += c;
    }
    // READY missing here means the pipe closed first; seen holds whatever the simulator printed.
    if (seen.find("READY") == std::string::npos) {
        fail("privlan", "the device simulator did not start: " + seen);
    }
}

Devices::~Devices()
{
    // waitpid blocks until the simulator has exited, and only then is m_output closed.
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    close(m_output);
    std::remove(m_logPath.c_str());
}

std::vector<std::string> Devices::received() const
{
    // settle() first, so the log holds a line for every datagram received so far.
    settle();
    std::ifstream log(m_logPath);
    return support::linesOf(log);
}

void Devices::settle() const
{
    kill(m_pid, SIGUSR1);
    // A generous while: a busy machine may leave the simulator unscheduled for seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string seen;
    char c;
    while (seen.find("SETTLED\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{m_output, POLLIN, 0};
        // poll bounds each one-byte read by the time left; a timeout, a poll error or end of file
        // ends the process with what was read so far.
        if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0 || read(m_output, &c, 1) != 1) {
            fail("privlan", "the device simulator did not log what it received: " + seen);
        }
        seen += c;
    }
}

std::vector<std::string> leavingWhileCallbacksRun(const std::vector<std::string>& argv)
{
    // detect_leaks=0 is appended to any options already set, so those stay in force; with none set
    // the value becomes ":detect_leaks=0".
    const char* options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command{"env",
                                     std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace privlan
