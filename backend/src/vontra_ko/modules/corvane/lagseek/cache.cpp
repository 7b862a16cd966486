/*
 * Shares prepared signals and spectra between threads: one thread builds a value while others
 * needing it wait on its future. A borrow finds or admits an entry under the lock, builds or waits
 * with the lock released, and returns a counted hold that keeps the entry from eviction. A
 * correlation stacks such borrows for both sides and multiplies their spectra in the caller's
 * workspace, transforming locally when a spectrum is not cached. Byte charges, entry order and
 * borrower counts change only under the mutex. Closing refuses new borrows and lets held ones
 * drain.
 */
#include "cache.h"

#include <algorithm>
#include <utility>

namespace lagseek {

RunCache::RunCache(std::int64_t budget_bytes, std::int64_t max_entries, bool fft_enabled)
    : budget_bytes_(0), max_entries_(0), fft_enabled_(fft_enabled) {
    if (budget_bytes < 0 || max_entries < 1) throw InvalidBudget();
    budget_bytes_.store(std::min(budget_bytes, budget_limit));
    max_entries_.store(std::min(max_entries, entry_limit));
}

RunCache::~RunCache() = default;

std::vector<RunCache::Slot>::iterator RunCache::find_locked(const CacheKey& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Slot& s) { return s.first == key; });
}

// With a budget of 100, 80 used and 30 wanted, dropping an idle entry of 20 leaves 60 + 30 = 90,
// which fits. Evictions made before a false return are not undone.
bool RunCache::room_locked(std::int64_t size, std::vector<std::shared_ptr<Entry>>& evicted) {
    if (size > budget_bytes_.load()) return false;
    while (used_ + size > budget_bytes_.load() ||
           static_cast<std::int64_t>(entries_.size()) >= max_entries_.load()) {
        // The front is the least recently used end. Borrowed entries are passed over, which
        // includes those being built, since the producer holds a count.
        auto victim = std::find_if(entries_.begin(), entries_.end(),
                                   [](const Slot& s) { return s.second->borrowers == 0 && s.second->done; });
        if (victim == entries_.end()) return false;
        used_ -= victim->second->size;
        evicted.push_back(std::move(victim->second));
        entries_.erase(victim);
    }
    return true;
}

// The old hold is given back first. Clearing the other side's cache pointer then keeps its
// destructor from giving back the same count twice.
RunCache::Borrow& RunCache::Borrow::operator=(Borrow&& other) noexcept {
    if (this != &other) {
        release();
        cache_ = std::exchange(other.cache_, nullptr);
        key_ = other.key_;
        entry_ = std::move(other.entry_);
        value_ = std::move(other.value_);
    }
    return *this;
}

// Clearing the fields makes a second call harmless. The cache is held by raw pointer, so it must
// outlive its borrows.
void RunCache::Borrow::release() noexcept {
    if (cache_ && entry_) cache_->release(key_, entry_, value_);
    cache_ = nullptr;
    entry_.reset();
    value_.reset();
}

void RunCache::release(const CacheKey& key, std::shared_ptr<Entry>& entry, PreparedPtr& value) noexcept {
    // Declared before the lock: whatever they hold last is dropped after unlocking.
    std::shared_ptr<Entry> removed;
    std::shared_ptr<Entry> mine = std::move(entry);
    PreparedPtr held = std::move(value);
    std::lock_guard<std::mutex> lock(mutex_);
    mine->borrowers -= 1;
    // While the cache is open, an entry without borrowers stays as an idle candidate for reuse or
    // eviction. After closing, the last borrower removes it.
    if (closed_ && mine->borrowers == 0) {
        auto it = find_locked(key);
        if (it != entries_.end() && it->second == mine) {
            used_ -= mine->size;
            removed = std::move(it->second);
            entries_.erase(it);
        }
    }
}

RunCache::Borrow RunCache::borrow(const CacheKey& key, OwnerPtr owner, std::int64_t reservation,
                                  const std::function<BuildResult()>& build) {
    Borrow out;
    std::shared_ptr<Entry> entry;
    std::promise<PreparedPtr> promise;
    bool producer = false;
    {
        std::vector<std::shared_ptr<Entry>> evicted;  // dropped after unlocking
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return out;
        auto it = find_locked(key);
        if (it != entries_.end()) {
            // Checked before the count is raised, so a mismatch leaves nothing to give back.
            if (check_owner_ && it->second->owner.get() != owner.get()) throw OwnerMismatch();
            it->second->borrowers += 1;
            // Copied before the rotation, after which the iterator names a different slot: a hit
            // on A turns A, B, C into B, C, A.
            entry = it->second;
            std::rotate(it, it + 1, entries_.end());  // to the back: most recently used
        } else {
            if (!room_locked(reservation, evicted)) return out;
            entry = std::make_shared<Entry>();
            entry->owner = std::move(owner);
            entry->future = promise.get_future().share();
            entries_.emplace_back(key, entry);
            // The full reservation is charged before building, so other threads cannot claim the
            // same room meanwhile. The peak therefore includes reservations.
            used_ += reservation;
            building_ += reservation;
            peak_ = std::max(peak_, used_);
            producer = true;
        }
    }
    out.cache_ = this;
    out.key_ = key;
    out.entry_ = entry;

    // A build must not borrow its own key: it would find this unfinished entry and wait for
    // itself.
    if (producer) {
        BuildResult built;
        try {
            built = build();
            if (static_cast<std::int64_t>(built.size) > reservation) throw ReservationExceeded();
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (failure_hook_) failure = failure_hook_(failure);
            // Drops any oversized value here, before the lock is taken.
            built = BuildResult{};
            std::shared_ptr<Entry> removed;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = find_locked(key);
                if (it != entries_.end() && it->second == entry) {
                    removed = std::move(it->second);
                    entries_.erase(it);
                }
                // The entry's size is still 0 at this point, so the charge to undo is the
                // reservation.
                used_ -= reservation;
                building_ -= reservation;
                promise.set_exception(failure);
            }
            // The producer's own count on the orphaned entry is not given back.
            out.cache_ = nullptr;
            out.entry_.reset();
            std::rethrow_exception(failure);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        entry->size = static_cast<std::int64_t>(built.size);
        entry->done = true;
        // Swaps the reservation for the real size: 8000 reserved and 4000 built gives 4000 back. A
        // null value is charged 0 bytes but still counts towards the entry cap.
        used_ -= reservation - entry->size;
        building_ -= reservation;
        promise.set_value(std::move(built.value));
    }

    try {
        out.value_ = entry->future.get();
    } catch (...) {
        out.release();
        throw;
    }
    return out;
}

std::optional<std::span<const float>> RunCache::correlation(const Source& master, const Source& clip,
                                                            Workspace& ws) {
    // Spans the builds as well as the transforms. The nested turn in correlate_unit sees it and
    // does not count this thread again.
    const CorrelationTurn turn;
    // Borrows placed on this stack are released in reverse order when it goes.
    struct Stack {
        std::vector<Borrow> borrows;
        ~Stack() {
            while (!borrows.empty()) borrows.pop_back();
        }
    } stack;
    stack.borrows.reserve(4);

    auto unit = [&](const Source& s) -> const UnitSignal* {
        CacheKey key{KeyKind::norm, s.id()};
        // Reserves twice the size of the copy; the surplus returns once the build reports its
        // size.
        stack.borrows.push_back(borrow(key, s.owner, 2 * static_cast<std::int64_t>(s.size * sizeof(float)),
                                       [&s] { return build_unit_signal(s.data, s.size); }));
        // Null both when the borrow got no entry and when normalisation failed; either way the
        // pair is not served.
        return dynamic_cast<const UnitSignal*>(stack.borrows.back().value().get());
    };
    const UnitSignal* left = unit(master);
    const UnitSignal* right = unit(clip);
    if (!left || !right) return std::nullopt;

    if (!fft_enabled_)
        return correlate_unit(left->values.data(), left->count, right->values.data(), right->count, ws);

    // Every overlap of the two signals: 1000 and 200 samples give 1199 values.
    const std::size_t total = master.size + clip.size - 1;
    const std::size_t n = correlation_fft_length(master.size, clip.size);
    const std::size_t padded = vfft::padded_real_size(n);
    // Loaded once, so both sides follow the same plan even if another is published meanwhile.
    const auto hot = hot_fft_.load();

    // The spectrum of one side: borrowed when planned (or with no plan), else computed into
    // `local` for this correlation only.
    auto spectrum = [&](const Source& s, const UnitSignal& u, bool reverse,
                        vfft::Buffer<float>& local) -> const float* {
        // Direction is part of the key, so a source used both as master and as clip has two
        // separate spectra.
        if (!hot || hot->contains(PlanKey{s.id(), n, reverse})) {
            CacheKey key{KeyKind::fft, s.id(), n, reverse, fft_workers};
            stack.borrows.push_back(borrow(key, s.owner, 8 * static_cast<std::int64_t>(n / 2 + 1),
                                           [&u, n, reverse] { return build_spectrum(u, n, reverse); }));
            // A borrow refused for lack of room yields null here and falls through to the local
            // transform.
            if (auto* cached = dynamic_cast<const Spectrum*>(stack.borrows.back().value().get()))
                return cached->bins.data();
        }
        local.resize(padded);
        spectrum_from_unit(u.values.data(), u.count, reverse, local.data(), n);
        return local.data();
    };
    const float* ms = spectrum(master, *left, false, ws.a);
    const float* cs = spectrum(clip, *right, true, ws.b);
    ws.a.resize(padded);  // no-op when the master's spectrum is already there
    // The master's spectrum may already lie in ws.a; the product reads each bin before overwriting
    // it, so sharing the buffer works. The result views ws.a and lasts until that workspace is
    // next used, independent of the borrows.
    correlation_from_spectra(ms, cs, ws.a.data(), n);
    return std::span<const float>(ws.a.data(), total);
}

CacheStats RunCache::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    CacheStats s;
    s.charged_bytes = used_;
    s.building_bytes = building_;
    // With 6000 charged and 2000 of it reserved by running builds, 4000 is resident.
    s.resident_bytes = used_ - building_;
    s.peak_bytes = peak_;
    s.entries = static_cast<std::int64_t>(entries_.size());
    for (const auto& slot : entries_) s.borrowers += slot.second->borrowers;
    return s;
}

void RunCache::close() {
    std::vector<std::shared_ptr<Entry>> removed;  // dropped after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Entries in use or still building stay listed and charged until their last borrower
        // releases them.
        if (it->second->borrowers == 0) {
            used_ -= it->second->size;
            removed.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    hot_fft_.store(nullptr);
}

bool RunCache::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Once the table is full, new keys are ignored while known ones keep counting. There is no lock
// here, so concurrent callers must synchronise themselves.
void PlanCounter::count(const PlanKey& key) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        order_[it->second].second += 1;
    } else if (order_.size() < RunCache::plan_counter_limit) {
        index_.emplace(key, order_.size());
        order_.emplace_back(key, 1);
    }
}

std::shared_ptr<const PlanSet> PlanCounter::hot() const {
    auto set = std::make_shared<PlanSet>();
    for (const auto& [key, n] : order_)
        if (n > 1) set->insert(key);
    return set;
}

BuildResult build_unit_signal(const float* data, std::size_t size) {
    auto unit = std::make_shared<UnitSignal>();
    unit->values.resize(size);
    unit->count = size;
    // The empty result is cached too, so an unusable signal is not normalised again while its
    // entry lasts.
    if (!normalize(Strided<float>{data, 1, size}, unit->values.data())) return {};
    return {std::move(unit), size * sizeof(float)};
}

BuildResult build_spectrum(const UnitSignal& unit, std::size_t length, bool reverse) {
    auto built = std::make_shared<Spectrum>();
    built->bins.resize(vfft::padded_real_size(length));
    built->length = length;
    spectrum_from_unit(unit.values.data(), unit.count, reverse, built->bins.data(), length);
    // Eight bytes per complex bin: length 8 has 5 bins, 40 bytes. This must not exceed the
    // reservation made in correlation, or the borrow throws.
    return {std::move(built), 8 * (length / 2 + 1)};
}

}  // namespace lagseek
