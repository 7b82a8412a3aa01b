#pragma once
// A mutual-exclusion lock around a value that remembers when code failed while holding it.
// A holder that leaves by an exception (or calls `poison()`) marks the lock poisoned; every later
// `lock()` then answers kPoisonedLock instead of handing out data that may be half-changed.
// Callers decide what a poisoned lock means for them: commands answer the text, registries that
// must keep working answer empty.
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace wv {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Mutex {
 public:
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
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Marks the lock poisoned: the holder found it cannot finish its change.
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock; fails with kPoisonedLock (the lock is released again) when it is poisoned.
  [[nodiscard]] std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }

  [[nodiscard]] bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace wv
