#pragma once
// Multi-producer, multi-consumer channel for handing results between threads.
// Unbounded, or bounded with a blocking or a dropping send.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace common {

enum class SendResult { Sent, Full, Closed };

template <typename T>
class Channel {
public:
    // capacity 0 means unbounded.
    explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for room when bounded. Fails only once the channel is closed.
    SendResult send(T value) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
        if (closed_) return SendResult::Closed;
        queue_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return SendResult::Sent;
    }

    // Never waits: a full bounded channel drops the value.
    SendResult try_send(T value) {
        std::unique_lock lock(mu_);
        if (closed_) return SendResult::Closed;
        if (capacity_ != 0 && queue_.size() >= capacity_) return SendResult::Full;
        queue_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return SendResult::Sent;
    }

    // Lets the last queued value take in what is being sent when take_in(back)
    // agrees, else sends make() like send(). A value taken in adds nothing to
    // the queue and wakes no one: whoever takes that value later gets it whole.
    // Both run under the lock, so they must be quick and must not block.
    template <typename TakeIn, typename Make>
    SendResult send_or_take_in(TakeIn&& take_in, Make&& make) {
        std::unique_lock lock(mu_);
        if (closed_) return SendResult::Closed;
        if (!queue_.empty() && take_in(queue_.back())) return SendResult::Sent;
        not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
        if (closed_) return SendResult::Closed;
        queue_.push_back(make());
        lock.unlock();
        not_empty_.notify_one();
        return SendResult::Sent;
    }

    // Waits for a value; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop_locked(lock);
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mu_);
        not_empty_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
        return pop_locked(lock);
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(mu_);
        return pop_locked(lock);
    }

    // Moves every queued value into out; returns how many.
    template <typename Out>
    std::size_t drain(Out& out) {
        // The queue is taken whole under the lock and moved out after it, so
        // senders never wait while a long queue is copied. An empty deque
        // allocates, so that happens outside the lock and only when there is
        // something to take.
        std::unique_lock lock(mu_);
        if (queue_.empty()) return 0;
        lock.unlock();
        std::deque<T> taken;
        lock.lock();
        taken.swap(queue_);
        lock.unlock();
        not_full_.notify_all();
        for (auto& v : taken) out.push_back(std::move(v));
        return taken.size();
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> queue_;
    bool closed_ = false;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
ChannelPtr<T> make_channel(std::size_t capacity = 0) {
    return std::make_shared<Channel<T>>(capacity);
}

}  // namespace common
