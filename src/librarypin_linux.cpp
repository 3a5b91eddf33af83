#include "librarypin.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

std::atomic<bool> g_pinsRefused{false};

void anchor() {}

// The file the loader mapped us from; the text is the loader's and lasts as long
// as we are loaded.
const char* ownFile()
{
    static const char* const file = [] {
        Dl_info self{};
        return dladdr(reinterpret_cast<void*>(&anchor), &self) != 0 ? self.dli_fname : nullptr;
    }();
    return file;
}

}  // namespace

bool libraryCanBeUnloaded()
{
    // Linked into the program, we are not a loaded object of our own and the
    // loader finds nothing by our file's name.
    void* const probe = ownFile() ? dlopen(ownFile(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (probe) {
        dlclose(probe);  // the caller's own reference keeps us loaded meanwhile
    }
    return probe != nullptr;
}

LibraryPin pinLibrary()
{
    return ownFile() ? dlopen(ownFile(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
}

void refusePins()
{
    g_pinsRefused = true;
}

void unpinLibrary(LibraryPin pin)
{
    // Refused means our destructors have begun. No thread holds a reference
    // during an unload, so this is the process's end: a thread that would
    // dlclose now could unmap us under exit handlers still to run.
    if (!pin || g_pinsRefused.load()) {
        return;
    }
    // dlclose itself is the thread's whole code: when the unload runs there, our
    // destructors join every thread of ours, and the thread returns into the C
    // library only. Without a thread the reference stays: we stay loaded.
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_t dropping;
    pthread_create(&dropping, &detached, reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose)),
                   pin);
    pthread_attr_destroy(&detached);
}
