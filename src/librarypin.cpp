#include "librarypin.h"

#include <atomic>

namespace {

// Checked just before the loader is asked: an unload that already holds the
// loader's lock sets it at once in our destructor, so only a thread caught
// between the check and the loader's lock has to be cancelled.
std::atomic<bool> g_pinsRefused{false};

}  // namespace

void refusePins()
{
    g_pinsRefused = true;
}

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>

namespace {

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

std::optional<LibraryPin> pinLibrary()
{
    if (g_pinsRefused.load()) {
        return std::nullopt;
    }
    const char* const file = ownFile();
    if (!file) {
        return nullptr;
    }
    // A dlclose that unloads us holds the loader's lock while our destructors
    // run; a dlopen here would wait for it for ever. Cancelling is then the only
    // way out: this thread holds no lock of its own meanwhile, and with no error
    // text left to free, dlopen takes none before the loader's.
    while (dlerror() != nullptr) {
    }
    int previous = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    pthread_setcanceltype(previous, &previous);
    return handle;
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

void cancelWhilePinning(std::thread& thread)
{
    pthread_cancel(thread.native_handle());
}
#else

std::optional<LibraryPin> pinLibrary()
{
    if (g_pinsRefused.load()) {
        return std::nullopt;
    }
    return nullptr;
}

void unpinLibrary(LibraryPin) {}

void cancelWhilePinning(std::thread&) {}
#endif
