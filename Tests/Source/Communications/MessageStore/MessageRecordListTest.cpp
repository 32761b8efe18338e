// The record list's bookkeeping (due and waiting sets, slab, event index) against the plain list it
// stands for: an ordered vector walked from the front on every pass, records due when the time since
// their last send is more than their delay, marked records dropped at the next pass, acknowledgements
// removing event records only. Random operations must give the same passes and lengths.

#include "Source/Communications/MessageStore/MessageRecordList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace {

using Communications::MessageRecord;
using Communications::MessageRecordList;
using Communications::RecordAction;
using Kind = MessageRecord::Kind;

struct PlainRecord {
  Kind kind;
  std::uint64_t id;
  std::optional<std::uint64_t> lastSend;
  std::uint64_t retries = 0;
  std::uint64_t errors = 0;
  bool marked = false;
};

// (id, kind) of each record a pass handed out.
using Handed = std::vector<std::pair<std::uint64_t, Kind>>;

class PlainList {
 public:
  PlainList(std::uint64_t step, std::uint64_t ceiling) : step_(step), ceiling_(ceiling) {}

  void PushFront(Kind kind, std::uint64_t id) { records_.insert(records_.begin(), {kind, id, std::nullopt}); }
  void PushBack(Kind kind, std::uint64_t id) { records_.push_back({kind, id, std::nullopt}); }
  std::size_t Length() const { return records_.size(); }

  bool RemoveEvent(std::uint64_t id) {
    return std::erase_if(records_, [&](const PlainRecord& r) { return r.kind == Kind::event && r.id == id; }) > 0;
  }

  template <class Verdict>
  Handed Pass(std::uint64_t now, std::uint64_t batch, Verdict verdict) {
    std::erase_if(records_, [](const PlainRecord& r) { return r.marked; });
    Handed handed;
    for (PlainRecord& r : records_) {
      if (handed.size() >= batch) break;
      const std::uint64_t delay = std::min(ceiling_, (r.retries + 1) * step_);
      if (r.lastSend && now - *r.lastSend <= delay) continue;
      handed.emplace_back(r.id, r.kind);
      const RecordAction action = verdict(r.id, r.kind, r.retries, r.errors);
      if (action == RecordAction::keepOnError) {
        ++r.errors;
        break;
      }
      r.lastSend = now;
      if (action == RecordAction::remove) {
        r.marked = true;
      } else {
        ++r.retries;
      }
    }
    return handed;
  }

 private:
  std::uint64_t step_;
  std::uint64_t ceiling_;
  std::vector<PlainRecord> records_;
};

// A verdict that depends on what the caller sees of the record, so both lists must agree on it too.
RecordAction Verdict(std::uint64_t id, Kind kind, std::uint64_t retries, std::uint64_t errors) {
  const std::uint64_t mix = (id * 2654435761u) ^ (retries * 40503u) ^ (errors * 7u) ^ (kind == Kind::event ? 0 : 32);
  switch (mix % 7) {
    case 0:
      return RecordAction::keepOnError;
    case 1:
    case 2:
      return RecordAction::remove;
    default:
      return RecordAction::keep;
  }
}

TEST(MessageRecordList, RandomOperationsFollowThePlainList) {
  constexpr std::uint64_t kStep = 32;
  constexpr std::uint64_t kCeiling = 256;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 random(seed);
    MessageRecordList list(kStep, kCeiling);
    PlainList plain(kStep, kCeiling);
    std::uint64_t now = 1000;
    std::uint64_t nextID = 1;
    for (int step = 0; step < 3000; ++step) {
      const auto operation = random() % 10;
      MessageRecord record;
      if (operation <= 2) {  // an event, one in four at the front
        record.kind = Kind::event;
        record.transactionID = nextID++;
        if (random() % 4 == 0) {
          list.PushFront(record);
          plain.PushFront(record.kind, record.transactionID);
        } else {
          list.PushBack(record);
          plain.PushBack(record.kind, record.transactionID);
        }
      } else if (operation == 3) {  // an acknowledgement record, its id possibly an event's
        record.kind = Kind::acknowledgement;
        record.transactionID = random() % (nextID + 3);
        list.PushBack(record);
        plain.PushBack(record.kind, record.transactionID);
      } else if (operation <= 5) {  // the cloud acknowledges an id, known or not
        const std::uint64_t id = random() % (nextID + 3);
        ASSERT_EQ(list.RemoveEvent(id), plain.RemoveEvent(id)) << "seed " << seed << " step " << step;
      } else if (operation == 6) {
        now += random() % 300;
      } else {
        const std::uint64_t batch = random() % 30;
        list.PurgeMarked();
        Handed handed;
        list.Pass(now, batch, [&](MessageRecord& r) {
          handed.emplace_back(r.transactionID, r.kind);
          return Verdict(r.transactionID, r.kind, r.retryCount, r.errorCount);
        });
        ASSERT_EQ(handed, plain.Pass(now, batch, Verdict)) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(list.Length(), plain.Length()) << "seed " << seed << " step " << step;
    }
  }
}

}  // namespace
