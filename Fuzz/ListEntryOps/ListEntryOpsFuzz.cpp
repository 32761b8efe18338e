// Drives the intrusive list helpers with a script of operations read from the input and checks the
// list against a model after every step.

#include "NtCompat/ListEntry.h"

#include <cstdint>
#include <cstdlib>
#include <deque>

namespace {

struct Node {
  LIST_ENTRY link;
  int id;
  bool linked;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kNodes = 16;
  Node nodes[kNodes];
  LIST_ENTRY head;
  InitializeListHead(&head);
  std::deque<int> model;
  for (int i = 0; i < kNodes; ++i) nodes[i] = Node{{nullptr, nullptr}, i, false};

  for (std::size_t i = 0; i < size; ++i) {
    const int op = data[i] >> 4;
    Node& n = nodes[data[i] & 0x0F];
    switch (op % 5) {
      case 0:
        if (!n.linked) {
          InsertTailList(&head, &n.link);
          model.push_back(n.id);
          n.linked = true;
        }
        break;
      case 1:
        if (!n.linked) {
          InsertHeadList(&head, &n.link);
          model.push_front(n.id);
          n.linked = true;
        }
        break;
      case 2:
        if (n.linked) {
          const bool empty = RemoveEntryList(&n.link);
          std::erase(model, n.id);
          n.linked = false;
          if (empty != model.empty()) std::abort();
        }
        break;
      case 3:
        if (!IsListEmpty(&head)) {
          Node* first = CONTAINING_RECORD(RemoveHeadList(&head), Node, link);
          if (first->id != model.front()) std::abort();
          model.pop_front();
          first->linked = false;
        }
        break;
      case 4:
        if (!IsListEmpty(&head)) {
          Node* last = CONTAINING_RECORD(RemoveTailList(&head), Node, link);
          if (last->id != model.back()) std::abort();
          model.pop_back();
          last->linked = false;
        }
        break;
    }
    std::size_t at = 0;
    for (LIST_ENTRY* e = head.Flink; e != &head; e = e->Flink, ++at) {
      if (at >= model.size() || CONTAINING_RECORD(e, Node, link)->id != model[at]) std::abort();
    }
    if (at != model.size()) std::abort();
  }
  return 0;
}
