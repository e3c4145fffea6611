#pragma once
// Asking the memory ahead for what a pass over a list will read.
//
// On a network larger than the caches, a step on an element starts with a chain of
// dependent loads (the element's object, the data it points to, what that data points to
// in turn), none of which is there: the step would wait for each in turn. A pass asks
// for the links of that chain items ahead of the one it visits, one link per
// kLinkDistance visits, so that each link has arrived when the next one is asked for.
// Prefetches never fault and change nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

/// Visits between asking for one link of an item's chain and asking for the next (or,
/// for the last link, visiting the item).
inline constexpr std::size_t kLinkDistance = 4;

/// How much of an object a pass asks for: its first bytes, where an element or a node
/// keeps what its steps read first; a kind whose steps read less, or elsewhere, says so
/// (see SweepKernel).
inline constexpr std::size_t kObjectBytes = 128;

/// Asks for every cache line that `count` objects from `data` on touch.
template <class T>
void prefetch_range(const T* data, std::size_t count) {
  if (count == 0) return;
  constexpr std::uintptr_t kLine = 64;
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(kLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data + count);
  for (std::uintptr_t line = begin; line < end; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

/// Asks for the first kObjectBytes of an object, or all of it when `size` (its size,
/// where known) is smaller.
inline void prefetch_object(const void* object, std::size_t size = kObjectBytes) {
  prefetch_range(static_cast<const char*>(object), size < kObjectBytes ? size : kObjectBytes);
}

/// Calls visit(item) on every item of the list in turn. Before each visit, the links of
/// `chain` are asked for, each on the item it serves: the first one kLinkDistance visits
/// ahead times their number, each next one kLinkDistance visits fewer.
template <class Item, class Visit, class... Links>
void visit_in_turn(const std::vector<Item>& items, Visit visit, Links... chain) {
  const std::size_t n = items.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t ahead = k + sizeof...(Links) * kLinkDistance;
    ((ahead < n ? chain(items[ahead]) : void(), ahead -= kLinkDistance), ...);
    visit(items[k]);
  }
}
