#pragma once
// The update state: the update gate, which orders local commands (shared holders) against an install (the
// exclusive holder), and the pending slot, which holds at most one downloaded and verified update between
// its download and its install. Guards are owned objects: they can be moved to another thread and released
// there, which a std::shared_mutex does not allow. The gate serves waiters in arrival order, so a waiting
// install is not overtaken by local commands that ask after it.
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace app_update {

class UpdateGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool held() const { return gate_ != nullptr; }
    bool exclusive() const { return exclusive_; }

   private:
    friend class UpdateGate;
    Guard(std::shared_ptr<struct GateState> gate, bool exclusive) : gate_(std::move(gate)), exclusive_(exclusive) {}
    std::shared_ptr<struct GateState> gate_;
    bool exclusive_ = false;
  };

  UpdateGate();
  // A read share, waiting behind every earlier request.
  Guard read();
  // The exclusive hold, waiting until every earlier holder and waiter is done.
  Guard write();
  // Requests queued but not yet granted (for observing ordering).
  std::size_t queued() const;
  std::size_t readers() const;
  bool written() const;

 private:
  std::shared_ptr<struct GateState> state_;
};

// One downloaded update: the offered release as the facility recorded it and the verified archive bytes.
struct PendingUpdate {
  std::string version;
  common::Json release;  // the facility's record of the offer (version, date, notes, download address...)
  std::string archive;   // the complete archive whose signature was verified
};

class PendingSlot {
 public:
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { release(); }
    void release();
    std::optional<PendingUpdate>& value();
    std::optional<PendingUpdate>* operator->() { return &value(); }

   private:
    friend class PendingSlot;
    explicit Lock(std::shared_ptr<struct SlotState> state) : state_(std::move(state)) {}
    std::shared_ptr<struct SlotState> state_;
  };

  PendingSlot();
  // The locked slot, or nothing at once when another holder has it; never waits.
  std::optional<Lock> try_lock();

 private:
  std::shared_ptr<struct SlotState> state_;
};

struct Updates {
  UpdateGate gate;
  PendingSlot pending;
};

}  // namespace app_update
