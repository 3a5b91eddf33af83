#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace smallstack {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t SANITIZER_STACK_FACTOR = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t SANITIZER_STACK_FACTOR = 4;
#else
constexpr size_t SANITIZER_STACK_FACTOR = 1;
#endif
#else
constexpr size_t SANITIZER_STACK_FACTOR = 1;
#endif

// Far below the 8 MiB of a Linux thread and the 1 MiB of a Windows one. ASan's
// guard zones around every local make each frame several times larger, so its
// builds get four times as much.
constexpr size_t STACK_BYTES = SANITIZER_STACK_FACTOR * 256 * 1024;

// Runs work to its end on a thread with a STACK_BYTES stack, as a host's thread may have.
inline void run(const std::function<void()>& work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STACK_BYTES);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int failed = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    if (failed) {
        throw std::runtime_error("cannot start a small-stack thread");
    }
    pthread_join(thread, nullptr);
}

}  // namespace smallstack
