#pragma once
// A lock around the value it guards: the value is reached only through a guard that holds the
// lock, so no code can read or change it unlocked. `lock()` gives one holder the value to change;
// `read()` gives any number of holders at once the value to look at.
//
// With poisoning (the default) a holder of `lock()` that leaves by an exception, or calls
// `poison()`, marks the lock poisoned: it did not finish its change. Every later `lock()` and
// `read()` then answers kPoisonedLock instead of handing out a value that may be half-changed.
// Callers decide what a poisoned lock means for them: commands answer the text, registries that
// must keep working answer empty.
//
// `Poisoning::off` is for values whose every change happens whole or not at all (one insert, one
// erase, one assignment): a holder that failed cannot have left anything half-changed, so
// `lock()` and `read()` hand out the guard itself.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace guarded {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

enum class Poisoning { on, off };

template <class T, Poisoning P = Poisoning::on>
class Mutex {
 public:
  // Holds the lock alone and gives the value to change.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Leaving the scope by an exception that started while the lock was held means the
      // holder did not finish its change.
      if constexpr (P == Poisoning::on) {
        if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      }
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Marks the lock poisoned: the holder found it cannot finish its change.
    void poison() requires(P == Poisoning::on) { owner_->poisoned_ = true; }

    // Lets go of the lock until `condition` is notified and `ready(value)` holds; the lock is
    // held again when it returns.
    template <class Ready>
    void wait(std::condition_variable_any& condition, Ready ready) {
      condition.wait(lock_, [&] { return ready(std::as_const(owner_->value_)); });
    }
    // `wait` for at most `limit`; false when the time ran out with `ready` still false.
    template <class Rep, class Period, class Ready>
    bool wait_for(std::condition_variable_any& condition, std::chrono::duration<Rep, Period> limit,
                  Ready ready) {
      return condition.wait_for(lock_, limit, [&] { return ready(std::as_const(owner_->value_)); });
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int uncaught_;
  };

  // Holds the lock together with other readers and gives the value to look at.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;

    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit ReadGuard(const Mutex& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const Mutex* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock alone; fails with kPoisonedLock (the lock is released again) when it is
  // poisoned.
  [[nodiscard]] std::expected<Guard, std::string> lock() requires(P == Poisoning::on) {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }
  [[nodiscard]] Guard lock() requires(P == Poisoning::off) { return Guard(*this); }

  // Takes the lock beside other readers; fails like `lock()` when it is poisoned.
  [[nodiscard]] std::expected<ReadGuard, std::string> read() const requires(P == Poisoning::on) {
    ReadGuard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }
  [[nodiscard]] ReadGuard read() const requires(P == Poisoning::off) { return ReadGuard(*this); }

  [[nodiscard]] bool is_poisoned() const requires(P == Poisoning::on) {
    std::shared_lock lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::shared_mutex mutex_;
  // Written only by a holder of the lock alone.
  bool poisoned_ = false;
  T value_{};
};

}  // namespace guarded
