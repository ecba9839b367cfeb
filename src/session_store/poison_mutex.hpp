#pragma once
// The session store's mutexes break for good when a holder ends abnormally (see common::BreakableMutex).
#include "common/breakable_mutex.hpp"

namespace session_store {

template <class T>
using PoisonMutex = common::BreakableMutex<T>;

}  // namespace session_store
