// What a reply costs the thread that delivers it, by where the reply was made.
// The deliverer's work is the same throughout (describe, de-duplicate as
// searchDeviceAsync does, let go of the reply); only where the replies were
// built differs: on the delivering thread itself, on another processor (as the
// receive threads build them), or on four others while the deliverer delivers
// (a drain's shape, without sockets). The differences are the price of moving
// a reply's bytes between processors, which a bare receive loop never pays.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "delivery.h"
#include "reply.h"

namespace {

constexpr std::size_t REPLIES = 5000;
constexpr unsigned BUILDERS = 4;
constexpr std::size_t BATCH = 64;  // what one receive takes in at most

// 300 bytes, shaped like the simulated devices' descriptions; each distinct.
std::string replyBody(std::size_t n)
{
    std::string body = R"({"model":"VK-SIM","name":"sim-)" + std::to_string(n) + R"(","pad":")";
    body += std::string(300 - body.size() - 2, 'x');
    return body + "\"}";
}

SharedReply buildReply(std::size_t n)
{
    return std::make_shared<const Reply>(replyBody(n),
                                         "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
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
    void see(const std::string& description) { m_distinct += m_seen.insert(description).second ? 1 : 0; }
    std::size_t distinct() const { return m_distinct; }

private:
    std::unordered_set<std::string> m_seen;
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
    void push(std::vector<SharedReply>& batch)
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

// Four threads, each on a processor of its own, build the replies in batches
// of BATCH and pass each batch to take, as receive threads route them.
class Builders {
public:
    explicit Builders(std::function<void(std::vector<SharedReply>&)> take)
    {
        for (unsigned b = 0; b < BUILDERS; ++b) {
            m_threads.emplace_back([this, take, b] {
                pinTo(b + 1);
                while (!m_go.load(std::memory_order_acquire)) {
                }
                std::vector<SharedReply> batch;
                for (std::size_t n = b; n < REPLIES; n += BUILDERS) {
                    batch.push_back(buildReply(n));
                    if (batch.size() == BATCH) {
                        take(batch);
                    }
                }
                take(batch);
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

// The builders hand the replies over to the deliverer on another processor.
// Arg meanwhile 1: they build while it delivers; 0: they are done before it starts.
void DeliverHandedOver(benchmark::State& state)
{
    const bool meanwhile = state.range(0) == 1;
    pinTo(0);
    for (auto _ : state) {
        HandOver handOver;
        Builders builders([&handOver](std::vector<SharedReply>& batch) { handOver.push(batch); });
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

// The same through the library's own delivery: the builders queue each batch
// with a search (as the coordinator routes), and its callback thread, pinned
// on the first call to a processor of its own, runs the deliverer's work as
// searchDeviceAsync's callback. Arg meanwhile as above; with 0 the first
// call waits until the builders are done.
void DeliverThroughSearch(benchmark::State& state)
{
    const bool meanwhile = state.range(0) == 1;
    pinTo(0);
    const auto threads = std::make_shared<CallbackThreads>();
    for (auto _ : state) {
        // Only the callback thread touches these until it fulfils done.
        Deliverer deliverer;
        std::size_t delivered = 0;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point last;
        std::promise<void> done;
        std::atomic<bool> built{false};
        const auto callback = [&](uint8_t, const std::string& text) {
            if (delivered == 0) {
                pinTo(BUILDERS + 1);
                while (!meanwhile && !built.load(std::memory_order_acquire)) {
                }
                start = std::chrono::steady_clock::now();
            }
            deliverer.see(text);
            if (++delivered == REPLIES) {
                last = std::chrono::steady_clock::now();
                done.set_value();
            }
        };
        const auto search = std::make_shared<AsyncSearch>(threads, callback);
        {
            Builders builders([&search](std::vector<SharedReply>& batch) {
                search->repliesArrived(batch);
                batch.clear();
            });
            builders.start();
            builders.join();
            built.store(true, std::memory_order_release);
        }
        done.get_future().wait();
        const std::chrono::duration<double> took = last - start;
        state.SetIterationTime(took.count());
        if (deliverer.distinct() != REPLIES) {
            state.SkipWithError("a distinct reply was not delivered");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(REPLIES));
}
BENCHMARK(DeliverThroughSearch)->ArgName("meanwhile")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
