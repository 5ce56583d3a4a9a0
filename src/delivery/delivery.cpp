// The delivery thread and its queue: host-subscription messages and events
// leave the broker here, in the order they were queued, on one thread of the
// library, so a host callback never runs on the worker and never holds s_mutex.
// A slow callback fills only its own bound; what exceeds it is counted dropped.
#include "delivery/delivery.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

struct host_sub {
    host_msg_fn fn;
    void *ctx;
    long long queued; // items of this subscription in d_queue
    long long dropped;
};

// One queued delivery: a message for subscription sub_id, or an event (sub_id 0).
struct item {
    int sub_id;
    std::shared_ptr<const host_body> body;
    int qos;
    int retain;
    std::string event;
};

// Everything below is guarded by d_mutex.
std::mutex d_mutex;
std::condition_variable d_wake; // the thread: work arrived or stop asked
std::condition_variable d_idle; // waiters of delivery_wait_idle: a callback returned
std::unordered_map<int, host_sub> d_subs;
std::deque<item> d_queue;
int d_next_id = 1;
int d_limit = DEFAULT_HOST_QUEUE_LIMIT;
long long d_dropped_total = 0;
host_event_fn d_event_fn = nullptr;
void *d_event_ctx = nullptr;
long long d_events_queued = 0;
long long d_events_dropped = 0;
int d_running = -1; // the subscription whose callback runs now (0: the event callback)
bool d_stop = false;
std::thread *d_thread = nullptr; // a heap object: see s_broker_thread
bool d_active = false;           // the broker runs: deliveries may start
std::atomic<std::thread::id> d_thread_id{};
std::atomic<bool> d_events_on{false};

void delivery_loop() {
    d_thread_id = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(d_mutex);
    for (;;) {
        d_wake.wait(lock, [] { return d_stop || !d_queue.empty(); });
        // A stop delivers what was queued before it, then ends the thread.
        if (d_queue.empty()) break;
        item it = std::move(d_queue.front());
        d_queue.pop_front();
        if (it.sub_id == 0) {
            d_events_queued--;
            host_event_fn fn = d_event_fn;
            void *ctx = d_event_ctx;
            if (!fn) continue;
            d_running = 0;
            lock.unlock();
            fn(ctx, it.event.c_str());
        } else {
            auto s = d_subs.find(it.sub_id);
            if (s == d_subs.end()) continue; // unsubscribed since
            s->second.queued--;
            host_msg_fn fn = s->second.fn;
            void *ctx = s->second.ctx;
            d_running = it.sub_id;
            lock.unlock();
            const host_body &b = *it.body;
            fn(ctx, b.topic.c_str(), b.payload.data(), b.payload.size(), it.qos, it.retain,
               nullptr); // no message carries MQTT 5 properties yet
        }
        it = item{}; // the body goes without the lock held
        lock.lock();
        d_running = -1;
        d_idle.notify_all();
    }
    d_thread_id = std::thread::id{};
}

// Creates the thread while the broker runs and the host has asked for
// deliveries: a host that never subscribes never gets the thread. Caller
// holds d_mutex.
void ensure_thread() {
    if (d_thread || !d_active || (d_subs.empty() && !d_event_fn && d_queue.empty())) return;
    d_stop = false;
    try {
        d_thread = new std::thread(delivery_loop);
    } catch (...) {
        d_thread = nullptr; // deliveries wait in the queue for the next start
    }
}

} // namespace

void delivery_set_queue_limit(int limit) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_limit = limit;
}

int delivery_queue_limit() {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_limit;
}

int delivery_register(host_msg_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_next_id == INT32_MAX) return -1;
    const int id = d_next_id++;
    d_subs[id] = host_sub{fn, ctx, 0, 0};
    ensure_thread();
    return id;
}

bool delivery_unregister(int id) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // Its queued items stay in the FIFO and are skipped when their turn comes.
    return d_subs.erase(id) == 1;
}

void delivery_wait_idle(int id) {
    if (delivery_on_this_thread()) return;
    std::unique_lock<std::mutex> lock(d_mutex);
    d_idle.wait(lock, [id] { return d_running != id; });
}

void delivery_offer(int id, const std::shared_ptr<const host_body> &body, int qos, int retain) {
    std::lock_guard<std::mutex> lock(d_mutex);
    auto s = d_subs.find(id);
    if (s == d_subs.end()) return;
    if (s->second.queued >= d_limit) {
        s->second.dropped++;
        d_dropped_total++;
        return;
    }
    s->second.queued++;
    d_queue.push_back(item{id, body, qos, retain, {}});
    if (d_thread) d_wake.notify_one();
}

long long delivery_dropped(int id) {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (id == 0) return d_dropped_total;
    auto s = d_subs.find(id);
    return s == d_subs.end() ? -1 : s->second.dropped;
}

void delivery_set_event_fn(host_event_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_event_fn = fn;
    d_event_ctx = ctx;
    d_events_on = fn != nullptr;
    ensure_thread();
}

bool delivery_events_on() {
    return d_events_on.load(std::memory_order_relaxed);
}

void delivery_offer_event(std::string text) {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (!d_event_fn) return;
    if (d_events_queued >= d_limit) {
        d_events_dropped++;
        return;
    }
    d_events_queued++;
    d_queue.push_back(item{0, nullptr, 0, 0, std::move(text)});
    if (d_thread) d_wake.notify_one();
}

long long delivery_events_dropped() {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_events_dropped;
}

void delivery_start() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_active = true;
    ensure_thread();
}

void delivery_stop() {
    std::thread *t;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_active = false;
        t = d_thread;
        if (!t) return;
        d_stop = true;
        d_wake.notify_one();
    }
    t->join();
    delete t;
    std::lock_guard<std::mutex> lock(d_mutex);
    d_thread = nullptr;
    d_stop = false;
}

bool delivery_on_this_thread() {
    return d_thread_id.load() == std::this_thread::get_id();
}
