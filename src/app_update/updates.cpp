/*
 * Holds the state behind the gate and the pending slot. Each guard shares ownership of that state,
 * so it may outlive the gate or slot that issued it. The mutexes are held only for short updates;
 * a hold itself is a count or a flag, which is why another thread can release it.
 */
#include "app_update/updates.hpp"

namespace app_update {

// While writer is true, readers is 0. Every field is read and changed under the mutex.
struct GateState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint64_t> queue;  // tickets of waiting requests, oldest first
  std::uint64_t next_ticket = 0;
  std::size_t readers = 0;
  bool writer = false;
};

struct SlotState {
  std::mutex mutex;
  bool locked = false;
  std::optional<PendingUpdate> value;
};

UpdateGate::UpdateGate() : state_(std::make_shared<GateState>()) {}

// A share is granted at once only when nobody waits. With one reader active and a write queued, a
// new read queues behind the write, so a thread that holds a share must not ask for another: both
// requests would wait forever.
UpdateGate::Guard UpdateGate::read() {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty() && !state_->writer) {
    ++state_->readers;
    return Guard(state_, false);
  }
  const std::uint64_t ticket = state_->next_ticket++;
  state_->queue.push_back(ticket);
  state_->changed.wait(lock, [&] { return state_->queue.front() == ticket && !state_->writer; });
  state_->queue.pop_front();
  ++state_->readers;
  // The next waiter may be another reader that can join at once.
  state_->changed.notify_all();
  return Guard(state_, false);
}

UpdateGate::Guard UpdateGate::write() {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty() && !state_->writer && state_->readers == 0) {
    state_->writer = true;
    return Guard(state_, true);
  }
  const std::uint64_t ticket = state_->next_ticket++;
  state_->queue.push_back(ticket);
  state_->changed.wait(lock, [&] {
    return state_->queue.front() == ticket && !state_->writer && state_->readers == 0;
  });
  // No notification here: nobody can enter while writer is true, and release wakes the waiters.
  state_->queue.pop_front();
  state_->writer = true;
  return Guard(state_, true);
}

std::size_t UpdateGate::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t UpdateGate::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool UpdateGate::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

UpdateGate::Guard::Guard(Guard&& other) noexcept
    : gate_(std::move(other.gate_)), exclusive_(other.exclusive_) {}

// The right-hand side is evaluated first, so release a held share before assigning the result of
// write() to its guard.
UpdateGate::Guard& UpdateGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

// Does nothing on an empty guard, so the destructor may follow an explicit call. exclusive_ keeps
// its old value and means something only while held() is true.
void UpdateGate::Guard::release() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    if (exclusive_) {
      gate_->writer = false;
    } else {
      --gate_->readers;
    }
  }
  gate_->changed.notify_all();
  // Dropped last, since this guard may be the state's last owner.
  gate_.reset();
}

PendingSlot::PendingSlot() : state_(std::make_shared<SlotState>()) {}

// The mutex protects the flag, and the flag protects the value. Passing through the mutex also
// makes the last holder's changes visible to the next.
std::optional<PendingSlot::Lock> PendingSlot::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Lock(state_);
}

PendingSlot::Lock::Lock(Lock&& other) noexcept : state_(std::move(other.state_)) {}

PendingSlot::Lock& PendingSlot::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

// The value stays in the slot for the next holder. Afterwards this Lock has no state, so value()
// must not be called on it.
void PendingSlot::Lock::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->locked = false;
  }
  state_.reset();
}

// Only the holder of the lock reaches the value, so no further locking is needed to read or replace it.
std::optional<PendingUpdate>& PendingSlot::Lock::value() { return state_->value; }

}  // namespace app_update
