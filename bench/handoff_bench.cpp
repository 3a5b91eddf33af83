// What a reply costs the thread that delivers it, by where the reply was made.
// The deliverer's work is the same throughout (describe, de-duplicate as
// searchDeviceAsync does, let go of the reply); only where the replies were
// built differs: on the delivering thread itself, on another processor (as the
// receive threads build them), or on four others while the deliverer delivers
// (a drain's shape, without sockets); plainly, through the library's own
// delivery, and through the coordinator's receive handler as well. The
// differences are the price of moving a reply's bytes between processors,
// which a bare receive loop never pays, and of the library's path around it.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commondefine.h"
#include "delivery.h"
#include "distincttexts.h"
#include "reply.h"
#include "simulatedreplies.h"
#include "udp/transport.h"
#include "udp/udphelper.h"

namespace {

constexpr std::size_t REPLIES = 5000;
constexpr unsigned BUILDERS = 4;
constexpr std::size_t BATCH = 64;  // what one receive takes in at most

std::string deviceAddress(std::size_t n)
{
    return "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

SharedReply buildReply(std::size_t n)
{
    return std::make_shared<const Reply>(replyBody(n), deviceAddress(n));
}

void pinTo(unsigned processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor % std::max(std::thread::hardware_concurrency(), 1u), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The deliverer's share of a flood, for each reply: describe, keep the text as
// seen, let go. Returns how many were distinct.
class Deliverer {
public:
    void deliver(SharedReply& reply)
    {
        see(reply->description());
        reply.reset();
    }
    void see(const std::string& description) { m_distinct += m_seen.insert(description) ? 1 : 0; }
    std::size_t distinct() const { return m_distinct; }

private:
    DistinctTexts m_seen;
    std::size_t m_distinct = 0;
};

void finish(benchmark::State& state, std::chrono::steady_clock::time_point start, const Deliverer& deliverer)
{
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (deliverer.distinct() != REPLIES) {
        state.SkipWithError("a distinct reply was not delivered");
    }
}

enum Built { here = 0, elsewhere = 1, describedElsewhere = 2 };

// Arg: where all the replies were built (Built) before the deliverer starts.
void DeliverBuilt(benchmark::State& state)
{
    const auto built = Built(state.range(0));
    pinTo(0);
    for (auto _ : state) {
        std::vector<SharedReply> replies;
        const auto build = [&replies, built] {
            for (std::size_t n = 0; n < REPLIES; ++n) {
                replies.push_back(buildReply(n));
                if (built == describedElsewhere) {
                    replies.back()->description();
                }
            }
        };
        if (built == here) {
            build();
        } else {
            std::thread([&build] {
                pinTo(1);
                build();
            }).join();
        }
        Deliverer deliverer;
        const auto start = std::chrono::steady_clock::now();
        for (SharedReply& reply : replies) {
            deliverer.deliver(reply);
        }
        finish(state, start, deliverer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(REPLIES));
}
BENCHMARK(DeliverBuilt)
    ->ArgName("built")
    ->Arg(here)
    ->Arg(elsewhere)
    ->Arg(describedElsewhere)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Replies handed over in batches, as receive threads queue them for a search.
class HandOver {
public:
    void push(ReplyBatch& batch)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (SharedReply& reply : batch) {
            m_replies.push_back(std::move(reply));
        }
        batch.clear();
    }
    std::deque<SharedReply> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_replies, {});
    }

private:
    std::mutex m_mutex;
    std::deque<SharedReply> m_replies;
};

// Four threads, each on a processor of its own, that run work(builder) at once.
class Builders {
public:
    explicit Builders(const std::function<void(unsigned builder)>& work)
    {
        for (unsigned b = 0; b < BUILDERS; ++b) {
            m_threads.emplace_back([this, work, b] {
                pinTo(b + 1);
                while (!m_go.load(std::memory_order_acquire)) {
                }
                work(b);
            });
        }
    }
    ~Builders() { join(); }
    void start() { m_go.store(true, std::memory_order_release); }
    void join()
    {
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::atomic<bool> m_go{false};
    std::vector<std::thread> m_threads;
};

// A builder's share of the replies, passed to take in batches of BATCH, as a
// receive thread routes them.
void buildInBatches(unsigned builder, const std::function<void(ReplyBatch&)>& take)
{
    ReplyBatch batch;
    for (std::size_t n = builder; n < REPLIES; n += BUILDERS) {
        batch.push_back(buildReply(n));
        if (batch.size() == BATCH) {
            take(batch);
        }
    }
    take(batch);
}

// The builders hand the replies over to the deliverer on another processor.
// Arg meanwhile 1: they build while it delivers; 0: they are done before it starts.
void DeliverHandedOver(benchmark::State& state)
{
    const bool meanwhile = state.range(0) == 1;
    pinTo(0);
    for (auto _ : state) {
        HandOver handOver;
        Builders builders([&handOver](unsigned builder) {
            buildInBatches(builder, [&handOver](ReplyBatch& batch) { handOver.push(batch); });
        });
        builders.start();
        if (!meanwhile) {
            builders.join();
        }
        Deliverer deliverer;
        std::size_t delivered = 0;
        const auto start = std::chrono::steady_clock::now();
        while (delivered < REPLIES) {
            for (SharedReply& reply : handOver.take()) {
                deliverer.deliver(reply);
                ++delivered;
            }
        }
        finish(state, start, deliverer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(REPLIES));
}
BENCHMARK(DeliverHandedOver)->ArgName("meanwhile")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// searchDeviceAsync's side of a drain: the deliverer's work in a search's
// callback, on the library's callback thread, which its first call pins to a
// processor of its own; timed from the first call to the last. Only that
// thread touches the figures until the last call.
class TimedCallback {
public:
    // waitForBuilt: the first call waits until built() (the builders are done).
    explicit TimedCallback(bool waitForBuilt) : m_waitForBuilt(waitForBuilt) {}

    SearchCallback callback()
    {
        return [this](uint8_t, const std::string& text) {
            if (m_delivered == 0) {
                pinTo(BUILDERS + 1);
                while (m_waitForBuilt && !m_built.load(std::memory_order_acquire)) {
                }
                m_start = std::chrono::steady_clock::now();
            }
            m_deliverer.see(text);
            if (++m_delivered == REPLIES) {
                m_last = std::chrono::steady_clock::now();
                m_done.set_value();
            }
        };
    }
    void built() { m_built.store(true, std::memory_order_release); }
    // After the last call: the seconds from the first call to the last.
    double waitForLast()
    {
        m_done.get_future().wait();
        return std::chrono::duration<double>(m_last - m_start).count();
    }
    std::size_t distinct() const { return m_deliverer.distinct(); }

private:
    const bool m_waitForBuilt;
    std::atomic<bool> m_built{false};
    Deliverer m_deliverer;
    std::size_t m_delivered = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last;
    std::promise<void> m_done;
};

void finishTimed(benchmark::State& state, TimedCallback& timed)
{
    state.SetIterationTime(timed.waitForLast());
    if (timed.distinct() != REPLIES) {
        state.SkipWithError("a distinct reply was not delivered");
    }
}

// The same through the library's own delivery: the builders queue each batch
// with a search (as the coordinator routes). Arg meanwhile as above.
void DeliverThroughSearch(benchmark::State& state)
{
    const bool meanwhile = state.range(0) == 1;
    pinTo(0);
    const auto threads = std::make_shared<CallbackThreads>();
    for (auto _ : state) {
        TimedCallback timed(!meanwhile);
        const auto search = std::make_shared<AsyncSearch>(threads, timed.callback());
        {
            Builders builders([&search](unsigned builder) {
                buildInBatches(builder, [&search](ReplyBatch& batch) {
                    search->repliesArrived(std::move(batch));
                    batch.clear();
                });
            });
            builders.start();
            builders.join();
            timed.built();
        }
        finishTimed(state, timed);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(REPLIES));
}
BENCHMARK(DeliverThroughSearch)->ArgName("meanwhile")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Sends nothing and receives nothing: the coordinator's receive handler is fed by hand.
class SilentTransport : public Transport {
public:
    EnumUdpInitState sendData(const std::string&, uint32_t, std::vector<uint8_t>, InterfaceIndex) override
    {
        return normal;
    }
    bool hasEndpoint() override { return true; }
    void onReceive(ReceiveCallback) override {}
};

// The whole receive side but the sockets: the builders hand the coordinator
// batches of datagrams (its receive handler: decode, record who answered,
// route), which a broadcast searchDeviceAsync-like search delivers. Arg
// meanwhile as above.
void DeliverThroughCoordinator(benchmark::State& state)
{
    const bool meanwhile = state.range(0) == 1;
    pinTo(0);
    std::vector<ByteBuffer> packets;
    std::vector<std::string> senders;
    for (std::size_t n = 0; n < REPLIES; ++n) {
        packets.push_back(replyPacket(replyBody(n)));
        senders.push_back(deviceAddress(n));
    }
    const auto threads = std::make_shared<CallbackThreads>();
    for (auto _ : state) {
        UdpHelper helper;
        helper.init(std::make_shared<SilentTransport>());
        TimedCallback timed(!meanwhile);
        helper.serchTerminal(nullptr, DEVICE_LISTENING_PORT, std::make_shared<AsyncSearch>(threads, timed.callback()));
        {
            Builders builders([&](unsigned builder) {
                std::vector<ReceivedDatagram> batch;
                for (std::size_t n = builder; n < REPLIES; n += BUILDERS) {
                    batch.push_back({packets[n].data(), packets[n].size(), senders[n], ANY_INTERFACE});
                    if (batch.size() == BATCH) {
                        helper.onDatagrams(batch);
                        batch.clear();
                    }
                }
                helper.onDatagrams(batch);
            });
            builders.start();
            builders.join();
            timed.built();
        }
        finishTimed(state, timed);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(REPLIES));
}
BENCHMARK(DeliverThroughCoordinator)
    ->ArgName("meanwhile")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
