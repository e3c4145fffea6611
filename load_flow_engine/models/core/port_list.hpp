#pragma once
// The list of the ports joined at one node, in the node's order.
//
// A node may gather very many ports (every line's ground port on one earth), so each
// operation on it costs what the ports it moves cost, never what the whole list holds:
// - a port leaves in O(1): each listed port keeps its place in the list (Port's
//   `list_place_`, written by the list alone, whenever it puts the port somewhere); the
//   place is left empty, skipped by iteration, until the empty places outnumber the
//   ports, when the list closes up (amortised O(1) per port that left);
// - appending a port or a whole list at the back, and putting a whole list at the
//   front, cost amortised O(1) per port moved: the end that has to grow gets as much
//   room as the list holds, as std::vector does at its back.
// The first kInline places are inside the list itself: most nodes of a feeder never list
// more ports, and so cost no allocation of their own.
// A port is listed by one list at most. Iteration gives the ports in order, as plain
// pointers. Copying is not offered.
#include <cstddef>
#include <cstdint>
#include <iterator>

struct Port;

class PortList {
 public:
  /// Walks the listed ports in order, skipping the places left empty.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Port*;
    using difference_type = std::ptrdiff_t;
    using pointer = Port* const*;
    using reference = Port* const&;

    const_iterator() = default;
    reference operator*() const { return *at_; }
    const_iterator& operator++() {
      ++at_;
      skip_empty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    friend class PortList;
    const_iterator(Port* const* at, Port* const* end) : at_(at), end_(end) { skip_empty(); }
    void skip_empty() {
      while (at_ != end_ && *at_ == nullptr) ++at_;
    }
    Port* const* at_ = nullptr;
    Port* const* end_ = nullptr;
  };
  using iterator = const_iterator;

  PortList();
  ~PortList();
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;

  const_iterator begin() const { return {places_ + first_, places_ + last_}; }
  const_iterator end() const { return {places_ + last_, places_ + last_}; }
  /// The number of ports listed.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The first port listed; the list is not empty.
  Port* front() const { return *begin(); }
  /// The places from the first port listed to the last, empty ones included: never more
  /// than twice size(), as the list closes up once the empty places outnumber the ports.
  std::size_t places_spanned() const { return last_ - first_; }

  /// Lists `port` last. It must not be listed here already.
  void push_back(Port* port);
  /// Lists every port of `other` after this list's ports, in their order; `other` is left
  /// empty.
  void append(PortList& other);
  /// Lists every port of `other` before this list's ports, in their order; `other` is left
  /// empty.
  void prepend(PortList& other);
  /// Takes `port` off this list; nothing happens when this list does not list it.
  void remove(Port* port);

  /// The place of a port that no list holds.
  static constexpr std::uint32_t kUnlisted = UINT32_MAX;
  /// The places a list holds without allocating.
  static constexpr std::uint32_t kInline = 6;

 private:
  /// Lists `port` at place `at`.
  void place(Port* port, std::uint32_t at);
  /// Makes room for `front` ports before the first and `back` ports after the last.
  void reserve(std::uint32_t front, std::uint32_t back);
  /// Moves the listed ports together from the first place on, leaving no empty place.
  void close_up();
  /// Lists nothing and goes back to the inline places; the ports once listed are not touched.
  void forget();
  /// Gives back the places allocated, if any.
  void release();

  Port** places_ = inline_;      // inline_, or an allocated block of capacity_ places
  std::uint32_t first_ = 0;      // the first place in use; the room before it is free
  std::uint32_t last_ = 0;       // one past the last place in use
  std::uint32_t capacity_ = kInline;
  std::uint32_t size_ = 0;       // the ports listed: the places in use that are not null
  Port* inline_[kInline];        // null places: ports that left
};
