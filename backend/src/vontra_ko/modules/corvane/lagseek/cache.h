#pragma once
// The correlation run cache: prepared unit-norm signals and spectra shared by the worker
// threads of one synchronisation run, under a byte budget and an entry cap.
//
// Values and owners are type-erased so that this core knows nothing of Python: the module
// supplies owners (the source arrays) and, for builds written in Python, values whose
// destructors take the interpreter lock. Hence the rule kept throughout: nothing that might
// drop the last reference to a value, an owner or a stored failure runs while the cache's
// lock is held, and the lock is never held while building, waiting or calling out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core.h"

namespace lagseek {

// A prepared value held by the cache.
struct Prepared {
    virtual ~Prepared() = default;
};
// The unit-norm copy of a signal.
struct UnitSignal final : Prepared {
    vfft::Buffer<float> values;
    std::size_t count = 0;
};
// The n/2 + 1 bins of a zero-padded unit-norm signal (reversed for a clip).
struct Spectrum final : Prepared {
    vfft::Buffer<float> bins;  // vfft::padded_real_size(n) floats
    std::size_t length = 0;    // transform length n
};
using PreparedPtr = std::shared_ptr<const Prepared>;
using OwnerPtr = std::shared_ptr<const void>;  // keeps the source alive; get() is its identity

enum class KeyKind : std::uint8_t { norm, fft };

// ("norm", id) or ("fft", id, length, reverse, workers).
struct CacheKey {
    KeyKind kind = KeyKind::norm;
    std::uintptr_t id = 0;
    std::size_t length = 0;
    bool reverse = false;
    int workers = 0;
    bool operator==(const CacheKey&) const = default;
};

// (id, length, reverse): a spectrum that a plan expects to be reused.
struct PlanKey {
    std::uintptr_t id = 0;
    std::size_t length = 0;
    bool reverse = false;
    bool operator==(const PlanKey&) const = default;
};
struct PlanKeyHash {
    std::size_t operator()(const PlanKey& k) const noexcept {
        std::size_t h = std::hash<std::uintptr_t>{}(k.id);
        h ^= std::hash<std::size_t>{}(k.length) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (k.reverse ? 0x51ed27ULL : 0);
    }
};
using PlanSet = std::unordered_set<PlanKey, PlanKeyHash>;

// Worker threads of this FFT facility: transforms always run on the calling thread.
inline constexpr int fft_workers = 1;

struct BuildResult {
    PreparedPtr value;     // null: the build produced no value (cached as such)
    std::size_t size = 0;  // byte size of the value; 0 for no value
};

struct ReservationExceeded : std::length_error {
    ReservationExceeded() : std::length_error("Prepared xcorr value exceeds its reservation") {}
};
struct OwnerMismatch : std::logic_error {
    OwnerMismatch() : std::logic_error("xcorr cache entry owned by another array") {}
};
struct InvalidBudget : std::invalid_argument {
    InvalidBudget() : std::invalid_argument("Invalid xcorr cache budget") {}
};

struct CacheStats {
    std::int64_t charged_bytes = 0;
    std::int64_t building_bytes = 0;
    std::int64_t resident_bytes = 0;
    std::int64_t peak_bytes = 0;
    std::int64_t entries = 0;
    std::int64_t borrowers = 0;
};

// A contiguous float32 source signal as the cache sees it.
struct Source {
    const float* data = nullptr;
    std::size_t size = 0;
    OwnerPtr owner;
    std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(owner.get()); }
};

class RunCache {
    struct Entry;

public:
    static constexpr std::int64_t budget_limit = 268435456;
    static constexpr std::int64_t entry_limit = 128;
    static constexpr std::size_t plan_counter_limit = 4096;

    // Throws InvalidBudget when budget_bytes < 0 or max_entries < 1, then clamps both.
    RunCache(std::int64_t budget_bytes, std::int64_t max_entries, bool fft_enabled);
    ~RunCache();
    RunCache(const RunCache&) = delete;
    RunCache& operator=(const RunCache&) = delete;

    // One borrowed entry; released when destroyed (or by release()).
    class Borrow {
    public:
        Borrow() = default;
        Borrow(Borrow&& other) noexcept { *this = std::move(other); }
        Borrow& operator=(Borrow&& other) noexcept;
        ~Borrow() { release(); }
        const PreparedPtr& value() const { return value_; }
        bool has_entry() const { return entry_ != nullptr; }
        void release() noexcept;

    private:
        friend class RunCache;
        RunCache* cache_ = nullptr;
        CacheKey key_{};
        std::shared_ptr<Entry> entry_;
        PreparedPtr value_;
    };

    // Borrows the value of `key`, building it with `build` when this borrow admits the
    // entry, waiting when another thread builds it. No entry (closed cache, no room):
    // a borrow without value. Build failures reach every borrower of that build.
    Borrow borrow(const CacheKey& key, OwnerPtr owner, std::int64_t reservation,
                  const std::function<BuildResult()>& build);

    // The full correlation of the unit-norm master and clip into ws.a, computed from
    // borrowed unit-norm signals and spectra; nullopt when the cache does not serve the pair.
    std::optional<std::span<const float>> correlation(const Source& master, const Source& clip,
                                                      Workspace& ws);

    // Spectra worth caching: keys that at least two of the planned pairs need.
    void publish_plan(std::shared_ptr<const PlanSet> hot) { hot_fft_.store(std::move(hot)); }
    std::shared_ptr<const PlanSet> hot_fft() const { return hot_fft_.load(); }

    CacheStats stats();
    void close();

    std::int64_t budget_bytes() const { return budget_bytes_.load(); }
    std::int64_t max_entries() const { return max_entries_.load(); }
    void set_budget_bytes(std::int64_t v) { budget_bytes_.store(v); }
    void set_max_entries(std::int64_t v) { max_entries_.store(v); }
    bool fft_enabled() const { return fft_enabled_; }
    bool closed();

    // With assertions on, a hit must name the owner recorded in its entry.
    void set_check_owner(bool on) { check_owner_ = on; }
    // Turns a build failure into the failure stored for every borrower (run outside the lock).
    void set_failure_hook(std::function<std::exception_ptr(std::exception_ptr)> hook) {
        failure_hook_ = std::move(hook);
    }

    // Makes room for `size` bytes, evicting idle finished entries from the front into
    // `evicted`; false when the value cannot fit. The caller holds the lock.
    bool room_locked(std::int64_t size, std::vector<std::shared_ptr<Entry>>& evicted);

    // For tests of room_locked: runs f with the lock held and a graveyard for evictions.
    template <class F>
    auto with_lock(F&& f) {
        std::vector<std::shared_ptr<Entry>> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        return f(evicted);
    }

private:
    struct Entry {
        OwnerPtr owner;
        std::shared_future<PreparedPtr> future;
        std::int64_t borrowers = 1;
        std::int64_t size = 0;
        bool done = false;
    };
    using Slot = std::pair<CacheKey, std::shared_ptr<Entry>>;

    std::vector<Slot>::iterator find_locked(const CacheKey& key);
    void release(const CacheKey& key, std::shared_ptr<Entry>& entry, PreparedPtr& value) noexcept;

    std::atomic<std::int64_t> budget_bytes_;
    std::atomic<std::int64_t> max_entries_;
    const bool fft_enabled_;
    bool check_owner_ = true;
    std::function<std::exception_ptr(std::exception_ptr)> failure_hook_;

    std::mutex mutex_;
    std::vector<Slot> entries_;  // least recently used first
    std::int64_t used_ = 0;
    std::int64_t building_ = 0;
    std::int64_t peak_ = 0;
    bool closed_ = false;
    std::atomic<std::shared_ptr<const PlanSet>> hot_fft_;
};

// Counts plan keys of ordered pairs under the 4096-key cap and keeps those used twice.
class PlanCounter {
public:
    void count(const PlanKey& key);
    std::shared_ptr<const PlanSet> hot() const;

private:
    std::vector<std::pair<PlanKey, int>> order_;
    std::unordered_map<PlanKey, std::size_t, PlanKeyHash> index_;
};

// Builds of the two kinds of prepared value.
BuildResult build_unit_signal(const float* data, std::size_t size);
BuildResult build_spectrum(const UnitSignal& unit, std::size_t length, bool reverse);

}  // namespace lagseek
