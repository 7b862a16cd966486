// Named commands with JSON arguments, as the user interface invokes them.
//
// `CommandBus::invoke(name, args, ctx)` answers exactly once, through a future, with a JSON
// result or an error text. Inline commands run one after another on the bus's command thread
// (never on the main thread, so their main-thread hops wait as they should); task commands run
// on the asynchronous runtime's blocking pool and decode their arguments there.
//
// Argument decoding is strict and the same for every command: keys are spelled exactly
// (snake_case); booleans are only true/false; integers refuse fractions and values outside
// their type; an optional argument is absent or null. Every refusal reads
// "invalid args `{key}` for command `{cmd}`: {reason}", a missing key's reason being
// "command {cmd} missing required key {key}". An unregistered name (names are case-sensitive)
// answers "Command {name} not found".
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/json/reader.h"
#include "native_host/async_runtime.h"
#include "native_host/channel.h"
#include "native_host/managed_state.h"

namespace native_host {

// A command's answer: `ok` with a JSON text ("null" for nothing), or an error text.
struct Reply {
    bool ok = true;
    std::string body;

    static Reply json(std::string text) { return {true, std::move(text)}; }
    static Reply null() { return {true, "null"}; }
    static Reply error(std::string text) { return {false, std::move(text)}; }
    bool operator==(const Reply&) const = default;
};

// What the invoking side supplies besides the arguments: the managed states and the channels
// the page created (a channel argument is the JSON string naming one).
struct CommandContext {
    ManagedState* states = nullptr;
    std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
    // The label of the calling window ("" when none).
    std::string window = {};
    // The call carried raw bytes in place of a JSON object: every JSON argument is refused.
    bool bytes_payload = false;
};

// A rejected argument; the bus answers its text.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One invocation's arguments. Decoders throw ArgError with the rejection text.
class Args {
public:
    // `args_json` must be a JSON object (or empty/null: no arguments).
    Args(std::string_view command, std::string args_json, const CommandContext* ctx);

    std::string_view command() const { return command_; }
    // The label of the calling window ("" when none).
    std::string_view window() const { return ctx_ ? std::string_view(ctx_->window) : std::string_view(); }

    // A required argument of type T: bool, int32_t, uint32_t, int64_t, double, float,
    // std::string.
    template <class T>
    T required(std::string_view key) const {
        return read(key, [](engine::json::Reader& r) { return read_scalar<T>(r); });
    }
    // An optional argument: none when the key is absent or null.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        if (is_absent(key)) return std::nullopt;
        return required<T>(key);
    }
    // A record read by `read_record(Reader&)`, which throws json::Error on bad input.
    template <class F>
    auto record(std::string_view key, F read_record) const {
        return read(key, std::move(read_record));
    }
    // Whether an argument is given (present and not null).
    bool given(std::string_view key) const { return !is_absent(key); }
    // The raw JSON text of an argument (required).
    std::string_view raw(std::string_view key) const;
    // A channel argument, resolved through the context.
    std::shared_ptr<Channel> channel(std::string_view key) const;
    // A managed state; refused with "state not managed for field `{key}` on command `{cmd}`".
    template <class T>
    std::shared_ptr<T> state(std::string_view key = "state") const {
        std::shared_ptr<T> s = ctx_ && ctx_->states ? ctx_->states->get<T>() : nullptr;
        if (!s) throw ArgError(unmanaged_text(key));
        return s;
    }

    template <class T>
    static T read_scalar(engine::json::Reader& r) {
        if constexpr (std::is_same_v<T, bool>) return r.read_bool();
        else if constexpr (std::is_same_v<T, int32_t>) return r.read_i32();
        else if constexpr (std::is_same_v<T, uint32_t>) return r.read_u32();
        else if constexpr (std::is_same_v<T, int64_t>) return r.read_i64();
        else if constexpr (std::is_same_v<T, double>) return r.read_f64();
        else if constexpr (std::is_same_v<T, float>) return r.read_f32();
        else if constexpr (std::is_same_v<T, std::string>) return r.read_string();
        else static_assert(sizeof(T) == 0, "no decoder for this type");
    }

private:
    template <class F>
    auto read(std::string_view key, F&& f) const {
        const std::string_view text = raw(key);
        engine::json::Reader r(text);
        try {
            auto v = f(r);
            r.finish();
            return v;
        } catch (const engine::json::Error& e) {
            throw ArgError(invalid_text(key, e.description));
        }
    }
    bool is_absent(std::string_view key) const;
    std::string invalid_text(std::string_view key, std::string_view reason) const;
    std::string unmanaged_text(std::string_view key) const;

    std::string command_;
    std::string text_;
    // Each key's value as a slice of text_ (a repeated key: the last one).
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> values_;
    const CommandContext* ctx_;
    std::optional<std::string> malformed_;
};

enum class Run { Inline, Task };

using Handler = std::function<Reply(const Args&)>;

class CommandBus {
public:
    explicit CommandBus(AsyncRuntime& runtime);
    // Finishes the queued inline commands and ends the command thread.
    ~CommandBus();
    CommandBus(const CommandBus&) = delete;
    CommandBus& operator=(const CommandBus&) = delete;

    // Registers a command (before the first invoke); a name registered twice keeps the first.
    bool add(std::string name, Run run, Handler handler);
    bool has(std::string_view name) const;

    // Invokes a command. The future always gets a Reply: the handler's, a decoding refusal, a
    // task's "{failure}" text, or "Command {name} not found".
    std::future<Reply> invoke(std::string_view name, std::string args_json, CommandContext ctx = {});

private:
    struct Entry {
        Run run;
        Handler handler;
    };
    struct Queue;

    static Reply call(const Entry& e, std::string_view name, std::string args, const CommandContext& ctx);

    AsyncRuntime& runtime_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> commands_;
    std::unique_ptr<Queue> queue_;
};

}  // namespace native_host
