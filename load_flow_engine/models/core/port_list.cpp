#include "models/core/port_list.hpp"

#include "models/core/element.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

PortList::PortList() = default;
PortList::~PortList() { release(); }

void PortList::release() {
  if (places_ != inline_) delete[] places_;
  places_ = inline_;
}

void PortList::place(Port* port, std::uint32_t at) {
  places_[at] = port;
  port->list_place_ = at;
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
  const std::uint32_t at = port->list_place_;
  // The place may be one in another list, or none.
  if (at < first_ || at >= last_ || places_[at] != port) return;
  places_[at] = nullptr;
  port->list_place_ = kUnlisted;
  --size_;
  if (last_ - first_ - size_ > size_) close_up();
}

void PortList::reserve(std::uint32_t front, std::uint32_t back) {
  if (std::uint64_t{front} + size_ + back <= kInline) {
    // The inline places hold them all, with the room asked for in front.
    Port* listed[kInline];
    std::uint32_t count = 0;
    for (Port* port : *this) listed[count++] = port;
    release();
    capacity_ = kInline;
    first_ = last_ = front;
    for (std::uint32_t k = 0; k < count; ++k) place(listed[k], last_++);
    return;
  }
  // The room that is short becomes as large as the list (or as asked, if more); the
  // other end keeps its room.
  const std::uint64_t room_front = first_ >= front ? first_ : std::max(front, size_);
  const std::uint64_t room_back = capacity_ - last_ >= back ? capacity_ - last_ : std::max(back, size_);
  const std::uint64_t capacity = room_front + size_ + room_back;
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a node cannot list that many ports");
  Port** places = new Port*[capacity];
  std::uint32_t at = static_cast<std::uint32_t>(room_front);
  for (Port* port : *this) {
    places[at] = port;
    port->list_place_ = at;
    ++at;
  }
  release();
  places_ = places;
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
  release();
  first_ = last_ = size_ = 0;
  capacity_ = kInline;
}
