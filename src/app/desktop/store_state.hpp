#pragma once
// The secure key store's application-wide lock. It carries no data: every
// key-store operation holds it around its credential-store work.
#include "common/mutex.hpp"

namespace vk::app {

struct StoreState {
  Mutex lock;
};

}  // namespace vk::app
