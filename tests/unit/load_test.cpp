// Loading the library must cost the host nothing: no socket, no thread, no file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

std::set<std::string> entries(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            names.insert(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

TEST(Load, OpensNoSocketStartsNoThreadCreatesNoFile)
{
    const char* library = std::getenv("VESTRA_LIBRARY");
    ASSERT_NE(library, nullptr) << "run through ctest";
    char scratch[] = "/tmp/vestra-load-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    ASSERT_EQ(chdir(scratch), 0);

    const std::set<std::string> fdsBefore = entries("/proc/self/fd");
    const size_t threadsBefore = entries("/proc/self/task").size();

    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_NE(dlsym(handle, "searchDevice"), nullptr);

    // The directory listing itself opens an fd, identically before and after.
    EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
    EXPECT_EQ(entries("/proc/self/task").size(), threadsBefore);
    EXPECT_EQ(entries(".").size(), 2u);  // "." and ".."
    EXPECT_EQ(dlclose(handle), 0);
    rmdir(scratch);
}

}  // namespace
