#include "searchdevice.h"

#include <algorithm>
#include <utility>

#include "librarypin.h"

#include "commondefine.h"
#include "udp/trace.h"

#ifndef _WIN32
#include <pthread.h>

namespace {

void searchAgainAfterFork()
{
    pthread_atfork([] { SearchDevice::getInstance().lockForFork(); },
                   [] { SearchDevice::getInstance().unlockAfterFork(false); },
                   [] { SearchDevice::getInstance().unlockAfterFork(true); });
}

bool processIsEnding()
{
    return false;
}

}  // namespace
#else
#include <windows.h>

namespace {

void searchAgainAfterFork() {}

// At process exit Windows has ended every other thread before the library's
// destructors run, and the locks those threads held stay held: nothing may be
// joined, signalled or locked then. The system closes the sockets.
bool processIsEnding()
{
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto inProgress = reinterpret_cast<ShutdownInProgress>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress && inProgress();
}

}  // namespace
#endif

namespace {

// How long devices have to answer a query: a host that unloads us meanwhile
// finds us gone that much later at most (see CallbackThreads). The time a
// blocking search waits.
constexpr auto ANSWER_WINDOW = std::chrono::seconds(TK_SEARCH_TIMEOUT);

// onEnd, keeping hold until it has returned, or until it is dropped uncalled.
ControlledSearch::EndCall holdingUntilEnd(ControlledSearch::EndCall onEnd, std::shared_ptr<void> hold)
{
    auto held = std::make_shared<std::shared_ptr<void>>(std::move(hold));
    return [onEnd = std::move(onEnd), held](const SearchOutcome& outcome) {
        struct LetGo {
            std::shared_ptr<void>& hold;
            ~LetGo() { hold.reset(); }
        } letGo{*held};
        onEnd(outcome);
    };
}

}  // namespace

SearchDevice& SearchDevice::getInstance()
{
    static SearchDevice instance;
    return instance;
}

SearchDevice::SearchDevice()
{
    searchAgainAfterFork();
}

// Runs at process exit, and on Linux at an unload. A callback thread still
// running host code holds a reference on the library, so an unload cannot get
// here then: such a thread means the process is ending, and it may be waiting
// for the very thread that exits. It is not waited for.
SearchDevice::~SearchDevice()
{
    // First of all: from here on no reference is let go, since a thread that
    // dropped one now could unmap us under exit handlers still to run.
    refusePins();
    if (processIsEnding()) {
        // The other threads are gone, and the locks and condition variables
        // they waited on may be left mid-use: destroying the helper or the
        // callback threads would touch them. The system reclaims everything.
        leak(std::move(helper), std::move(m_callbackThreads));
        return;
    }
    stop(false);
}

void SearchDevice::leak(std::shared_ptr<UdpHelper> stopped, std::shared_ptr<CallbackThreads> callbackThreads)
{
    new std::shared_ptr<UdpHelper>(std::move(stopped));
    new std::shared_ptr<CallbackThreads>(std::move(callbackThreads));
}

std::shared_ptr<UdpHelper> SearchDevice::running(std::shared_ptr<CallbackThreads>* callbackThreads)
{
    // Asked once, on the first search's thread: a host thread (or a callback
    // under a reference), never under m_lifecycle.
    static const bool unloadable = libraryCanBeUnloaded();
    std::lock_guard<std::mutex> lock(m_lifecycle);
    if (!helper) {
        m_callbackThreads = std::make_shared<CallbackThreads>(unloadable);
        auto started = std::make_shared<UdpHelper>();
        started->init();
        // A paced sweep's later queries are answered later: while they wait, and
        // the window after the last leaves, the library stays loaded for them.
        started->holdWhileQueriesWait([threads = std::weak_ptr<CallbackThreads>(m_callbackThreads)] {
            const std::shared_ptr<CallbackThreads> held = threads.lock();
            return held ? held->holdLibraryIfHeld(ANSWER_WINDOW) : nullptr;
        });
        helper = std::move(started);
    }
    if (callbackThreads) {
        *callbackThreads = m_callbackThreads;
    }
    return helper;
}

void SearchDevice::searchDevice(const char* data, SearchCallback callBack)
{
    searchDevice(data, std::move(callBack), nullptr);
}

SearchId SearchDevice::searchDevice(const char* data, SearchCallback callBack, const void* hostCallback)
{
    std::shared_ptr<CallbackThreads> callbackThreads;
    const std::shared_ptr<UdpHelper> started = running(&callbackThreads);
    std::shared_ptr<CallbackLane> lane;
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        lane = m_fixedApiLane;
    }
    // The search never ends; its answers are due within the window.
    callbackThreads->keepLibraryLoaded(ANSWER_WINDOW);
    auto search = std::make_shared<AsyncSearch>(callbackThreads, std::move(callBack), lane, hostCallback);
    const SearchId id = started->serchTerminal(data, DEVICE_LISTENING_PORT, std::move(search));
    // After the queries went out, so waking a callback thread does not delay them.
    if (id != 0) {
        callbackThreads->expectWork();
    }
    return id;
}

SearchId SearchDevice::searchDevice(const char* data, std::shared_ptr<ReplySink> sink)
{
    return running()->serchTerminal(data, DEVICE_LISTENING_PORT, std::move(sink));
}

SearchId SearchDevice::startPlanned(const SearchPlan& plan, std::shared_ptr<ReplySink> sink)
{
    return running()->startPlanned(plan, std::move(sink));
}

SearchId SearchDevice::startPlanned(const SearchPlan& plan, ControlledSearch::DeviceCall onDevice,
                                    ControlledSearch::EndCall onEnd, std::shared_ptr<ControlledSearch>& search)
{
    std::shared_ptr<CallbackThreads> callbackThreads;
    const std::shared_ptr<UdpHelper> started = running(&callbackThreads);
    search = std::make_shared<ControlledSearch>(callbackThreads, std::move(onDevice),
                                                holdingUntilEnd(std::move(onEnd), callbackThreads->holdLibrary()));
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        m_controlled.erase(std::remove_if(m_controlled.begin(), m_controlled.end(),
                                          [](const std::weak_ptr<ControlledSearch>& kept) { return kept.expired(); }),
                           m_controlled.end());
        m_controlled.push_back(search);
    }
    const SearchId id = started->startPlanned(plan, search);
    if (id != 0) {
        callbackThreads->expectWork();
    }
    return id;
}

void SearchDevice::endSearch(SearchId search)
{
    std::shared_ptr<UdpHelper> current;
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        current = helper;
    }
    if (current) {
        current->endSearch(search);
    }
}

void SearchDevice::shutdown()
{
    if (!CallbackThreads::onCallbackThread()) {
        stop(true);
    }
}

void SearchDevice::stop(bool waitForCallbacks)
{
    std::shared_ptr<UdpHelper> stopping;
    std::shared_ptr<CallbackThreads> callbackThreads;
    std::vector<std::shared_ptr<ControlledSearch>> controlled;
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        stopping = std::move(helper);
        callbackThreads = std::move(m_callbackThreads);
        if (waitForCallbacks) {
            controlled = controlledSearches();
        }
    }
    // The host's own searches end first, each calling its end while callbacks
    // may still run; then receiving stops, so nothing is posted to the callback
    // threads afterwards.
    if (stopping && waitForCallbacks) {
        stopping->endPlannedSearches(SearchEnd::shutDown);
    }
    // Also those ended meanwhile by another thread, whose end call this waits
    // for, or by themselves, whose end call is still to come.
    for (const std::shared_ptr<ControlledSearch>& search : controlled) {
        search->endNow(SearchEnd::shutDown);
    }
    controlled.clear();
    stopping.reset();
    if (callbackThreads && waitForCallbacks) {
        callbackThreads->stop();
    } else if (callbackThreads) {
        callbackThreads->leave();
    }
    stopTrace();
}

std::vector<std::shared_ptr<ControlledSearch>> SearchDevice::controlledSearches() const
{
    std::vector<std::shared_ptr<ControlledSearch>> searches;
    for (const std::weak_ptr<ControlledSearch>& kept : m_controlled) {
        if (std::shared_ptr<ControlledSearch> search = kept.lock()) {
            searches.push_back(std::move(search));
        }
    }
    return searches;
}

void SearchDevice::lockForFork()
{
    m_lifecycle.lock();
}

void SearchDevice::unlockAfterFork(bool inChild)
{
    if (inChild && helper) {
        helper->closeInheritedSockets();
        // Kept, never destroyed: destroying them would wait for threads the child does not have.
        leak(std::move(helper), std::move(m_callbackThreads));
    }
    if (inChild) {
        // A parent's thread may have held the turn, or the lane's lock: kept, never used.
        new std::shared_ptr<CallbackLane>(std::exchange(m_fixedApiLane, std::make_shared<CallbackLane>()));
        m_controlled.clear();
    }
    m_lifecycle.unlock();
}
