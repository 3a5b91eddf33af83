#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace smallstack {

// Far below the 8 MiB of a Linux thread and the 1 MiB of a Windows one.
constexpr size_t STACK_BYTES = 256 * 1024;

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
