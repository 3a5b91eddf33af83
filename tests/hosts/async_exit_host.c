/* A host that leaves while replies are still arriving: "exit" returns from main
 * during an asynchronous search, "unload" closes the library first and runs on.
 * With "-slow" (exit-slow, unload-slow) each callback takes 20 ms, so callbacks
 * are running and waiting when the host leaves.
 * With "-waiting" (exit-waiting, unload-waiting) the first callback waits for
 * the main thread, as a GUI callback waits for its window's thread: "exit"
 * returns from main meanwhile, so the callback waits for ever; "unload" closes
 * the library while the callback waits, then lets it go on and runs on 300 ms.
 * It loads the library at run time so that unloading really unmaps it. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

typedef void (*ToolkitCallback)(uint16_t code, const char* data);
typedef void (*SearchAsync)(const char* data, ToolkitCallback callBack);

/* Written on the library's callback threads, read on the main thread. */
static atomic_int replies;
static int slow;
static int waiting;

/* The main thread's answer to a waiting callback. */
static pthread_mutex_t answerMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t answerChanged = PTHREAD_COND_INITIALIZER;
static int callbackWaits;
static int answered;

/* CLOCK_MONOTONIC in milliseconds, the clock of the test's std::chrono::steady_clock. */
static long long monotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void sleepMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void waitForMainThread(void)
{
    pthread_mutex_lock(&answerMutex);
    if (!callbackWaits) {
        callbackWaits = 1;
        pthread_cond_broadcast(&answerChanged);
        while (!answered) {
            pthread_cond_wait(&answerChanged, &answerMutex);
        }
    }
    pthread_mutex_unlock(&answerMutex);
}

static void onReply(uint16_t code, const char* data)
{
    (void)code;
    (void)data;
    ++replies;
    if (slow) {
        sleepMs(20);
    }
    if (waiting) {
        waitForMainThread();
    }
}

static void waitUntilACallbackWaits(void)
{
    pthread_mutex_lock(&answerMutex);
    while (!callbackWaits) {
        pthread_cond_wait(&answerChanged, &answerMutex);
    }
    pthread_mutex_unlock(&answerMutex);
}

static void answer(void)
{
    pthread_mutex_lock(&answerMutex);
    answered = 1;
    pthread_cond_broadcast(&answerChanged);
    pthread_mutex_unlock(&answerMutex);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s exit|unload[-slow|-waiting] LIBRARY\n", argv[0]);
        return 2;
    }
    slow = strstr(argv[1], "-slow") != NULL;
    waiting = strstr(argv[1], "-waiting") != NULL;
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    void* symbol = library ? dlsym(library, "searchDeviceAsync") : NULL;
    /* POSIX's way from dlsym's object pointer to a function pointer: ISO C forbids the cast. */
    SearchAsync search;
    memcpy(&search, &symbol, sizeof search);
    if (!search) {
        fprintf(stderr, "cannot load %s\n", argv[2]);
        return 2;
    }
    search("", onReply);
    for (int waited = 0; replies == 0 && waited < 60000; waited += 10) {
        sleepMs(10);
    }
    if (replies == 0) {
        fprintf(stderr, "no reply arrived\n");
        return 3;
    }
    if (waiting) {
        waitUntilACallbackWaits();
    }
    if (argv[1][0] == 'u') {
        dlclose(library);
        answer();
        sleepMs(300); /* a thread left behind would now run unmapped code */
    }
    printf("host done after %d replies at %lld ms\n", atomic_load(&replies), monotonicMs());
    return 0;
}
