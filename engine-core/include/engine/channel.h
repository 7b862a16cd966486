// Channels between engine threads: an unbounded multi-producer queue for commands, and a
// one-shot reply channel per request. Both report a closed end: a receive on a queue whose
// senders are all gone, or a reply whose sender was dropped unsent, ends at once instead of
// waiting for its time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace engine {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        size_t senders = 0;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
        Sender(const Sender& o) : s_(o.s_) { add(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->ready.notify_all();
        }
        // False (and the item dropped) when the receiver is gone.
        bool send(T item) const { return !send_or_return(std::move(item)).has_value(); }
        // Sends the item, or hands it back when the receiver is gone (so that the caller
        // decides where it is destroyed).
        std::optional<T> send_or_return(T item) const {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver) return std::optional<T>(std::move(item));
            s_->items.push_back(std::move(item));
            s_->ready.notify_one();
            return std::nullopt;
        }

    private:
        void add() {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        std::shared_ptr<State> s_;
    };

    enum class Status { Item, Timeout, Closed };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->receiver = false;
            s_->items.clear();
        }
        // Waits up to `timeout` for an item; Closed once every sender is gone and the queue
        // is empty.
        Status receive_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
            std::unique_lock lock(s_->mutex);
            s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (!s_->items.empty()) {
                out.emplace(std::move(s_->items.front()));
                s_->items.pop_front();
                return Status::Item;
            }
            return s_->senders == 0 ? Status::Closed : Status::Timeout;
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

// One reply. The receiving end polls or waits with a time limit; both give none once the
// sender was dropped without sending.
template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool sender_gone = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() { close(); }
        void send(T v) {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mutex);
                s_->value.emplace(std::move(v));
            }
            close();
        }

    private:
        void close() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mutex);
                s_->sender_gone = true;
            }
            s_->ready.notify_all();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        // The reply when it has arrived (it stays available to later calls).
        std::optional<T> poll() const {
            std::lock_guard lock(s_->mutex);
            return s_->value;
        }
        // Waits up to `timeout`; none on time-out or when no reply will come.
        std::optional<T> wait_for(std::chrono::nanoseconds timeout) const {
            std::unique_lock lock(s_->mutex);
            s_->ready.wait_for(lock, timeout, [&] { return s_->value.has_value() || s_->sender_gone; });
            return s_->value;
        }
        // True once a reply arrived or none can come.
        bool settled() const {
            std::lock_guard lock(s_->mutex);
            return s_->value.has_value() || s_->sender_gone;
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace engine
