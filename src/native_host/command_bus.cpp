#include "native_host/command_bus.h"

#include <condition_variable>
#include <deque>

namespace native_host {

Args::Args(std::string_view command, std::string args_json, const CommandContext* ctx)
    : command_(command), text_(std::move(args_json)), ctx_(ctx) {
    engine::json::Reader r(text_);
    try {
        if (text_.find_first_not_of(" \t\r\n") == std::string::npos) return;
        if (r.peek() == engine::json::Kind::Null) {
            r.read_null();
            r.finish();
            return;
        }
        if (r.peek() != engine::json::Kind::Object) r.fail_type("a map");
        r.begin_object();
        std::string_view key;
        while (r.next_key(key)) {
            std::string k(key);
            r.peek();
            const size_t start = r.offset();
            // offset() is past the ':' and the whitespace after it only once the value starts.
            r.skip_value();
            values_[std::move(k)] = {start, r.offset()};
        }
        r.finish();
    } catch (const engine::json::Error& e) {
        malformed_ = e.description;
    }
}

std::string_view Args::raw(std::string_view key) const {
    if (ctx_ && ctx_->bytes_payload)
        throw ArgError(invalid_text(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                             " but the IPC call used a bytes payload"));
    if (malformed_) throw ArgError(invalid_text(key, *malformed_));
    auto it = values_.find(key);
    if (it == values_.end())
        throw ArgError(invalid_text(key, "command " + command_ + " missing required key " + std::string(key)));
    return std::string_view(text_).substr(it->second.first, it->second.second - it->second.first);
}

bool Args::is_absent(std::string_view key) const {
    if (malformed_ || (ctx_ && ctx_->bytes_payload)) return false;
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    std::string_view v = std::string_view(text_).substr(it->second.first, it->second.second - it->second.first);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
        v.remove_prefix(1);
    return v == "null";
}

std::shared_ptr<Channel> Args::channel(std::string_view key) const {
    const std::string name = required<std::string>(key);
    if (ctx_) {
        auto it = ctx_->channels.find(name);
        if (it != ctx_->channels.end() && it->second) return it->second;
    }
    throw ArgError(invalid_text(key, "unknown channel `" + name + "`"));
}

std::string Args::invalid_text(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

VONTRA_HOUSE_EXCEPTION("the bridge's own rejection text, which the page reads as it stands: the key and the command "
                       "between backquotes",
std::string Args::unmanaged_text(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + command_ + "`";
})

// The command thread: inline commands, one after another, in invocation order.
struct CommandBus::Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    Queue() {
        thread = std::thread([this] {
            std::unique_lock lock(mutex);
            for (;;) {
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                auto job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        });
    }
    ~Queue() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        cv.notify_all();
        thread.join();
    }
    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        cv.notify_one();
    }
};

CommandBus::CommandBus(AsyncRuntime& runtime) : runtime_(runtime), queue_(std::make_unique<Queue>()) {}

CommandBus::~CommandBus() = default;

bool CommandBus::add(std::string name, Run run, Handler handler) {
    std::lock_guard lock(mutex_);
    return commands_.emplace(std::move(name), std::make_shared<Entry>(Entry{run, std::move(handler)})).second;
}

bool CommandBus::has(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return commands_.find(name) != commands_.end();
}

Reply CommandBus::call(const Entry& e, std::string_view name, std::string args, const CommandContext& ctx) {
    try {
        Args a(name, std::move(args), &ctx);
        return e.handler(a);
    } catch (const ArgError& x) {
        return Reply::error(x.what());
    }
}

std::future<Reply> CommandBus::invoke(std::string_view name, std::string args_json, CommandContext ctx) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = commands_.find(name);
        if (it != commands_.end()) entry = it->second;
    }
    if (!entry) {
        std::promise<Reply> p;
        p.set_value(Reply::error("Command " + std::string(name) + " not found"));
        return p.get_future();
    }
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto job = [promise, entry, n = std::string(name), a = std::move(args_json), c = std::move(ctx)](bool run) mutable {
        if (!run) {
            promise->set_value(Reply::error("runtime shut down"));
            return;
        }
        try {
            promise->set_value(call(*entry, n, std::move(a), c));
        } catch (...) {
            promise->set_value(Reply::error(failure_text(std::current_exception())));
        }
    };
    if (entry->run == Run::Task)
        runtime_.submit(std::move(job));
    else
        queue_->push([job = std::move(job)]() mutable { job(true); });
    return future;
}

}  // namespace native_host
