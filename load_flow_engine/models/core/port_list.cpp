#include "models/core/port_list.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {
// Lists of at most this many ports are scanned for a port's place; longer ones index
// their places.
constexpr std::uint32_t kScanned = 32;
}  // namespace

// The places of the ports of a long list: open addressing with linear probing over a
// table of a power of two entries, at most half full. A port taken out shifts the
// entries after it back, so no entry is ever marked as deleted.
class PortList::Index {
 public:
  explicit Index(std::uint32_t ports) { allocate(std::max<std::size_t>(64, 4 * std::size_t{ports})); }

  /// Records (or moves) the place of `port`.
  void set(Port* port, std::uint32_t place) {
    if (2 * (count_ + 1) > mask_ + 1) rehash();
    std::size_t i = home(port);
    while (entries_[i].port != nullptr && entries_[i].port != port) i = (i + 1) & mask_;
    if (entries_[i].port == nullptr) {
      entries_[i].port = port;
      ++count_;
    }
    entries_[i].place = place;
  }

  /// Gives the place of `port` and forgets it; false when `port` has none.
  bool take(Port* port, std::uint32_t& place) {
    std::size_t i = home(port);
    for (; entries_[i].port != port; i = (i + 1) & mask_)
      if (entries_[i].port == nullptr) return false;
    place = entries_[i].place;
    // Every entry after the hole, up to the next free one, whose home is not after the
    // hole moves into it, and leaves a hole in turn.
    for (std::size_t j = (i + 1) & mask_; entries_[j].port != nullptr; j = (j + 1) & mask_) {
      const std::size_t from_home = (j - home(entries_[j].port)) & mask_;
      if (from_home >= ((j - i) & mask_)) {
        entries_[i] = entries_[j];
        i = j;
      }
    }
    entries_[i].port = nullptr;
    --count_;
    return true;
  }

 private:
  struct Entry {
    Port* port;  // null: free
    std::uint32_t place;
  };

  void allocate(std::size_t least) {
    std::size_t size = 1;
    int bits = 0;
    while (size < least) {
      size *= 2;
      ++bits;
    }
    entries_.reset(new Entry[size]());
    mask_ = size - 1;
    shift_ = 64 - bits;
  }

  void rehash() {
    std::unique_ptr<Entry[]> old = std::move(entries_);
    const std::size_t old_size = mask_ + 1;
    allocate(2 * old_size);
    count_ = 0;
    for (std::size_t k = 0; k < old_size; ++k)
      if (old[k].port != nullptr) set(old[k].port, old[k].place);
  }

  // Fibonacci hashing: the top bits of the address times 2^64 over the golden ratio.
  std::size_t home(const Port* port) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(port) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::unique_ptr<Entry[]> entries_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t count_ = 0;
};

PortList::PortList() = default;
PortList::~PortList() = default;

void PortList::place(Port* port, std::uint32_t at) {
  places_[at] = port;
  if (index_) index_->set(port, at);
}

void PortList::push_back(Port* port) {
  if (last_ == capacity_) reserve(0, 1);
  place(port, last_++);
  ++size_;
}

void PortList::append(PortList& other) {
  const std::uint32_t count = other.size_;
  if (capacity_ - last_ < count) reserve(0, count);
  for (Port* port : other) place(port, last_++);
  size_ += count;
  other.forget();
}

void PortList::prepend(PortList& other) {
  const std::uint32_t count = other.size_;
  if (first_ < count) reserve(count, 0);
  first_ -= count;
  std::uint32_t at = first_;
  for (Port* port : other) place(port, at++);
  size_ += count;
  other.forget();
}

void PortList::remove(Port* port) {
  std::uint32_t at = 0;
  if (!find_place(port, at)) return;
  places_[at] = nullptr;
  --size_;
  if (last_ - first_ - size_ > size_) close_up();
}

bool PortList::find_place(Port* port, std::uint32_t& at) {
  index_if_long();
  if (index_) return index_->take(port, at);
  for (at = first_; at < last_; ++at)
    if (places_[at] == port) return true;
  return false;
}

void PortList::index_if_long() {
  if (index_ || size_ <= kScanned) return;
  index_ = std::make_unique<Index>(size_);
  for (std::uint32_t at = first_; at < last_; ++at)
    if (places_[at] != nullptr) index_->set(places_[at], at);
}

void PortList::reserve(std::uint32_t front, std::uint32_t back) {
  // The room that is short becomes as large as the list (or as asked, if more); the
  // other end keeps its room.
  const std::uint64_t room_front = first_ >= front ? first_ : std::max(front, size_);
  const std::uint64_t room_back = capacity_ - last_ >= back ? capacity_ - last_ : std::max(back, size_);
  const std::uint64_t capacity = room_front + size_ + room_back;
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a node cannot list that many ports");
  std::unique_ptr<Port*[]> places(new Port*[capacity]);
  std::uint32_t at = static_cast<std::uint32_t>(room_front);
  for (Port* port : *this) {
    places[at] = port;
    if (index_) index_->set(port, at);
    ++at;
  }
  places_ = std::move(places);
  first_ = static_cast<std::uint32_t>(room_front);
  last_ = at;
  capacity_ = static_cast<std::uint32_t>(capacity);
}

void PortList::close_up() {
  // Ports before the first empty place stay where they are.
  std::uint32_t to = first_;
  for (std::uint32_t from = first_; from < last_; ++from)
    if (Port* port = places_[from]) {
      if (from != to) place(port, to);
      ++to;
    }
  last_ = to;
}

void PortList::forget() {
  places_.reset();
  index_.reset();
  first_ = last_ = capacity_ = size_ = 0;
}
