// Buffers: array arguments taken through the buffer protocol, and result arrays made by
// NumPy, both used in place unless caller code can run while they are open (kit.hpp).
#include "bindings/kit.hpp"
#include "bindings/state.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace lfe::py {

namespace {

// One item of a buffer's format string (struct module syntax).
struct FormatItem {
  const char* description;  // as messages name it: "'double'", "a struct"
  char kind;                // 'i' signed, 'u' unsigned, 'f' real, 'c' complex, 'O', or 0
  Py_ssize_t size;          // native or standard size, by the format's byte order
};

FormatItem describe(char code, bool complex, bool standard) {
  const Py_ssize_t scale = complex ? 2 : 1;
  switch (code) {
    case '?': return {"'bool'", 0, 1};
    case 'c': return {"'char'", 0, 1};
    case 'b': return {"'signed char'", 'i', 1};
    case 'B': return {"'unsigned char'", 'u', 1};
    case 'h': return {"'short'", 'i', 2};
    case 'H': return {"'unsigned short'", 'u', 2};
    case 'i': return {"'int'", 'i', 4};
    case 'I': return {"'unsigned int'", 'u', 4};
    case 'l': return {"'long'", 'i', standard ? 4 : Py_ssize_t(sizeof(long))};
    case 'L': return {"'unsigned long'", 'u', standard ? 4 : Py_ssize_t(sizeof(long))};
    case 'q': return {"'long long'", 'i', 8};
    case 'Q': return {"'unsigned long long'", 'u', 8};
    case 'f': return {complex ? "'complex float'" : "'float'", complex ? 'c' : 'f', 4 * scale};
    case 'd': return {complex ? "'complex double'" : "'double'", complex ? 'c' : 'f', 8 * scale};
    case 'g':
      return {complex ? "'complex long double'" : "'long double'", complex ? 'c' : 'f',
              Py_ssize_t(sizeof(long double)) * scale};
    case 'T': return {"a struct", 0, 0};
    case 'O': return {"Python object", 'O', Py_ssize_t(sizeof(PyObject*))};
    case 'P': return {"a pointer", 0, Py_ssize_t(sizeof(void*))};
    case 's':
    case 'p': return {"a string", 0, 1};
    default: return {"unparsable format string", 0, 0};
  }
}

// Checks a buffer's format against the expected item: one item, native, standard or
// little-endian byte order. False with ValueError set.
bool check_format(const char* format, const ItemType& item) {
  const char* f = format ? format : "B";
  bool standard = false;
  switch (*f) {
    case '@':
    case '^': ++f; break;
    case '=':
    case '<': standard = true; ++f; break;
    case '>':
    case '!':
      PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
      return false;
    default: break;
  }
  const bool complex = *f == 'Z';
  if (complex) ++f;
  FormatItem got = describe(*f, complex, standard);
  if (*f != 'T' && (*f == '\0' || f[1] != '\0')) got = describe('\0', false, false);
  if (got.kind == item.kind && got.size == item.size) return true;
  PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
               item.name, "'", got.description);
  return false;
}

}  // namespace

namespace {

// The open buffers, in the order they were taken; never destroyed, as buffers may be
// released while the interpreter shuts down.
std::vector<Buffer*>& open_buffers() {
  static std::vector<Buffer*>& open = *new std::vector<Buffer*>;
  return open;
}

}  // namespace

bool Buffer::acquire(PyObject* object, const ItemType& item, const char* name) {
  release();
  name_ = name;
  if (PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0)
    return false;
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 1, view_.ndim);
  } else if (check_format(view_.format, item)) {
    if (view_.itemsize == item.size) {
      data_ = view_.buf;
      size_ = view_.shape[0];
      objects_ = item.kind == 'O';
      open_buffers().push_back(this);
      return true;
    }
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 view_.itemsize, view_.itemsize == 1 ? "" : "s", item.name, item.size,
                 item.size == 1 ? "" : "s");
  }
  release();
  return false;
}

void Buffer::copy() {
  if (!held_ || copied_) return;
  const auto bytes = static_cast<std::size_t>(size_ * view_.itemsize);
  copy_.resize(std::max<std::size_t>(bytes, 1));  // data() is never null
  if (bytes) std::memcpy(copy_.data(), view_.buf, bytes);
  copied_ = true;
  data_ = copy_.data();
  if (objects_)
    for (Py_ssize_t i = 0; i < size_; ++i) Py_XINCREF(static_cast<PyObject**>(data_)[i]);
}

void Buffer::release() {
  auto& open = open_buffers();
  if (auto it = std::find(open.rbegin(), open.rend(), this); it != open.rend())
    open.erase(std::next(it).base());
  if (!held_) return;
  held_ = false;
  std::vector<std::byte> copied;
  if (copied_) copied.swap(copy_);
  const bool objects = objects_ && copied_;
  const Py_ssize_t size = size_;
  copied_ = false;
  data_ = nullptr;
  size_ = 0;
  PyBuffer_Release(&view_);
  // Last, as dropping the items can run caller code.
  if (objects)
    for (Py_ssize_t i = 0; i < size; ++i) Py_XDECREF(reinterpret_cast<PyObject**>(copied.data())[i]);
}

bool before_caller_code() {
  try {
    for (Buffer* buffer : open_buffers()) buffer->copy();
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

OpenBuffers::OpenBuffers() : first_(open_buffers().size()) {}

void OpenBuffers::close() {
  auto& open = open_buffers();
  if (open.size() > first_) open.resize(first_);
}

namespace {

// The engine writes n items from the data pointer on: the array must hold them.
void check_result_size(const Buffer& buffer, Py_ssize_t n) {
  if (buffer.size() < n)
    raise(PyExc_ValueError, "Result array holds %zd items, expected %zd", buffer.size(), n);
}

}  // namespace

Ref make_result_array(Py_ssize_t n, const ItemType& item, Buffer& buffer) {
  ModuleState& s = state();
  check(before_caller_code());
  Ref array;
  {
    // `np` of the module, or the builtin of that name.
    Ref np = Ref::borrow(PyDict_GetItemWithError(s.dict, s.s_np));
    if (!np) {
      check(!PyErr_Occurred());
      np = Ref(PyObject_GetAttr(s.builtins, s.s_np));
      if (!np) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
          PyErr_Clear();
          PyErr_Format(PyExc_NameError, "name '%U' is not defined", s.s_np);
        }
        throw PythonError{};
      }
    }
    Ref empty(check(PyObject_GetAttr(np.get(), s.s_empty)));
    Ref dtype(check(PyObject_GetAttr(np.get(), item.kind == 'f' ? s.s_double : s.s_complex128)));
    Ref args(check(Py_BuildValue("(n)", n)));
    Ref kwargs(check(PyDict_New()));
    check(PyDict_SetItem(kwargs.get(), s.s_dtype, dtype.get()) == 0);
    array = Ref(check(PyObject_Call(empty.get(), args.get(), kwargs.get())));
  }  // dropping what made the array can run caller code too: before its buffer is taken

  PyObject* ndarray = s.numpy_types[kNdarray];
  if (!PyObject_TypeCheck(array.get(), reinterpret_cast<PyTypeObject*>(ndarray))) {
    Ref got = full_type_name(reinterpret_cast<PyObject*>(Py_TYPE(array.get())));
    Ref expected = full_type_name(ndarray);
    raise(PyExc_TypeError, "Cannot convert %U to %U", got.get(), expected.get());
  }
  check(buffer.acquire(array.get(), item, "result"));
  check_result_size(buffer, n);
  return array;
}

Ref finish_result_array(Ref array, Py_ssize_t n, const ItemType& item, Buffer& buffer) {
  if (buffer.copied()) {
    // The items are in the copy: into the array as it is now.
    Buffer now;
    check(now.acquire(array.get(), item, "result"));
    check_result_size(now, n);
    if (n > 0) std::memcpy(now.data(), buffer.data(), static_cast<std::size_t>(n * item.size));
  }
  buffer.release();
  return array;
}

}  // namespace lfe::py
