#include "Source/Core/Sync/ReadMostlyLock.h"

namespace Utils {

void ReadMostlyLock::WaitForWriter(Slot& slot) {
  do {
    GiveBack(slot);
    writer_.wait(1, std::memory_order_acquire);
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
  } while (writer_.load(std::memory_order_seq_cst) != 0);
}

void ReadMostlyLock::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    for (std::uint32_t readers = slot.Readers.load(std::memory_order_seq_cst); readers != 0;
         readers = slot.Readers.load(std::memory_order_seq_cst)) {
      slot.Readers.wait(readers, std::memory_order_seq_cst);
    }
  }
}

void ReadMostlyLock::Unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace Utils
