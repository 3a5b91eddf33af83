// Runs vestra-discover (VESTRA_DISCOVER) in the test's private LAN and collects
// what it printed.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "privlan.h"

namespace cli {

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

inline std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(n));
    }
    return text;
}

// The tool running in the background, its standard output on a pipe and its
// standard error in a file.
struct Running {
    pid_t pid;
    int out;
    std::string errPath;
};

// The tool's default --repeat: queries per target.
constexpr size_t DEFAULT_QUERIES = 4;

// inputPath: the tool's standard input, or "" to inherit the test's.
inline Running start(const std::vector<std::string>& args, const std::string& inputPath = "")
{
    char errPath[] = "/tmp/vestra-cli-err-XXXXXX";
    close(mkstemp(errPath));
    const std::string input = inputPath.empty() ? "" : " <'" + inputPath + "'";
    std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>") + errPath + input,
                                  privlan::requiredEnv("VESTRA_DISCOVER")};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {-1, -1, errPath};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> cArgs;
        for (std::string& a : argv) {
            cArgs.push_back(a.data());
        }
        cArgs.push_back(nullptr);
        execv(cArgs[0], cArgs.data());
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0], errPath};
}

inline Outcome finish(const Running& running)
{
    const std::string out = readAll(running.out);
    close(running.out);
    int status = 0;
    waitpid(running.pid, &status, 0);
    std::ifstream errFile(running.errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    std::remove(running.errPath.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), out, err.str()};
}

// Runs the tool to its end, keeping its standard output and error apart.
inline Outcome discover(const std::vector<std::string>& args)
{
    return finish(start(args));
}

// Where each query the devices saw was sent to.
inline std::vector<std::string> destinations(const privlan::Devices& devices)
{
    std::vector<std::string> result;
    for (const std::string& line : devices.received()) {
        result.push_back(line.substr(line.find("dst=") + 4, line.find(" len=") - line.find("dst=") - 4));
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace cli
