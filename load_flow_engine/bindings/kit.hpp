#pragma once
// The calling-convention kit: how the module's types get their constructors and methods.
//
// Each family of types has one file, bindings/types/<family>.cpp, that declares the
// constructors and methods of its types once, inside LFE_FAMILY. A parameter is a kind
// with its name; the body is a small (non-generic) lambda that makes one engine call:
//
//   #include "bindings/kit.hpp"
//   #include "models/nodes/bus.hpp"
//
//   namespace lfe::py {
//   LFE_FAMILY(nodes) {
//     constructor<CyBus>(params(Int("n"), DoubleComplexArray("potentials")),
//                        [](int n, Span<Complex> potentials) {
//                          return new Bus(n, potentials.first(n));
//                        });
//     method<CyBus>("initialize_potentials", params(DoubleComplexArray("potentials")),
//                   [](Bus& bus, Span<Complex> potentials) {
//                     bus.initialize_potentials(potentials.first(bus.nb_ports()));
//                   });
//   }
//   }  // namespace lfe::py
//
// From that the kit derives argument matching by position and keyword with its messages,
// conversion in parameter order (first failure wins), buffer acquisition and release,
// result arrays, translation of C++ exceptions, the traceback entry
// "load_flow_engine.ondrel.CyBus.initialize_potentials", the docstring
// "CyBus.initialize_potentials(self, double complex[::1] potentials)", the method object
// installed in the type (it serves every subtype), and the wrapper's deallocation.
//
// - A method's body takes the receiver's engine object first, as the type's engine class
//   (Engine<T>: Element, ElectricalNetwork, AbstractSolver, ...) or a class derived from it
//   (Branch&, Bus&): the kit checks that the object is one. Then one value per parameter.
// - A constructor's body returns the new engine object (`new Bus(...)`); the wrapper owns
//   it and deletes it through its hierarchy's class. Types of allocation kind
//   kIgnoresArguments (types.hpp) declare `constructor<T>(params(), body)`. A type whose
//   constructor is not declared refuses to be created ("cannot create ... instances").
// - Kinds, and what the body receives for them:
//     Int -> int, Double -> double, DoubleComplex -> Complex, Bool -> bool,
//     Str / String -> const std::string& (Str: exactly a str; String: str, bytes, bytearray),
//     Wrapper<T> -> Engine<T>& (an object of type T, or derived, holding an engine object),
//     Pairs -> const Connections& (a sequence of (i, j) pairs; shown without a kind),
//     DoubleComplexArray / DoubleArray / IntArray -> Span<Complex> / Span<double> / Span<int>,
//     ObjectArray<T> -> Objects<T> (constructors; objects[i] is item i's engine object).
// - Engine objects point to one another (a network to its elements, a solver to its
//   network, a flexible load to its flexible parameters) but wrappers hold one pointer
//   only. A constructor that takes such objects says so with `Keeps{"parameter"}` before
//   its body: the new wrapper then keeps that parameter's Python objects alive for its
//   own life (the object of a Wrapper<T>, the items an ObjectArray<T>'s body read). Its
//   type, and every type below it, then takes part in cyclic garbage collection, so
//   that a cycle through what it keeps (a Python subclass's attribute referring back to
//   the holder) is freed; the engine object always goes before what it kept.
// - Results, by the body's return type: void -> None; double, int, bool, Complex -> a number;
//   std::vector<int> -> a list; std::pair / std::tuple -> a tuple of the converted items;
//   ComplexResult / DoubleResult -> a new NumPy array, made in the body before the engine
//   call (`ComplexResult out(n); e.get_potentials(n, out.data()); return out;`);
//   Square -> a float64 array of n * n items returned reshaped to (n, n).
// - A body makes every result array first and takes the pointers (`span.data()`,
//   `span.first(n)`, `out.data()`) in its engine call: making a result array can run
//   caller code, after which an array's items may be elsewhere (see Buffers below).
// - Limits the engine does not check itself are checked in the body before the engine call:
//   `span.first(n)` (at least n items, else ValueError), `objects[i]`; throw
//   std::invalid_argument or std::out_of_range for others (ValueError, IndexError).
// - A new family is one new file: CMake compiles every file under bindings/, LFE_FAMILY
//   registers its declarations, and they run once, when the module is first initialised.
//   The 36 types themselves (names, bases, allocation kinds) are listed in types.hpp.
// - Traceback entries name the module's source file, load_flow_engine/ondrel.cpp, and the
//   line of the declaration in its family file. Constructors are named "CyBus" in argument
//   messages and "load_flow_engine.ondrel.CyBus.__new__" in traceback entries.
#include "bindings/python.hpp"
#include "bindings/types.hpp"

#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace lfe::py {

using Connections = std::vector<std::pair<int, int>>;

// ---- Declared operations ------------------------------------------------------------------

/// A parameter: its name and its declared form in docstrings ("int n", "connections").
struct Parameter {
  const char* name;
  std::string declared;
};

/// One declared operation (method, constructor or module function): its names, its
/// parameters, its docstring and what the module made of them.
class Callable {
 public:
  /// `type`: the declaring type of a method or constructor, kObject for a module function.
  Callable(TypeId type, const char* name, bool constructor, std::vector<Parameter> params,
           int line);
  virtual ~Callable() = default;
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;

  /// Makes the interned names; throws PythonError.
  void prepare();
  /// Fails the call: adds this operation's traceback entry when asked; returns null.
  PyObject* fail(bool traceback_entry);

  bool is_method() const { return type != kObject && !constructor; }

  const TypeId type;
  const bool constructor;
  std::string name;      ///< "connect": the name in argument messages ("CyBus" for a constructor)
  std::string qualname;  ///< "CyElement.connect" ("CyBus.__new__")
  std::string doc;       ///< "CyElement.connect(self, CyElement cy_element, connections)"
  std::vector<const char*> params;
  const int line;

  // Made by prepare() and kept for the life of the process.
  PyObject* py_name = nullptr;
  PyObject* py_qualname = nullptr;
  PyObject* py_doc = nullptr;
  std::vector<PyObject*> py_params;
  PyObject* traceback_code = nullptr;
};

/// A method or module function: called through a function object.
class Operation : public Callable {
 public:
  using Callable::Callable;
  /// Runs a call; `self` is the receiver of a method, null otherwise. Returns a new
  /// reference, or null with an exception set.
  virtual PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) = 0;
};

/// A constructor: run by the type's allocation routine.
class ConstructorBase : public Callable {
 public:
  using Callable::Callable;
  /// Creates the engine object from a type call's arguments; null with an exception set.
  /// Adds to `kept` the objects that the new wrapper must keep alive.
  virtual void* make(PyObject* args, PyObject* kwargs, std::vector<Ref>& kept) = 0;
  /// The wrappers it makes keep Python objects alive (Keeps): their type takes part in
  /// cyclic garbage collection.
  bool keeps_objects() const { return kept_parameter_ >= 0; }

 protected:
  int kept_parameter_ = -1;
};

/// A constructor's option: the new wrapper keeps alive the Python objects of the named
/// parameter that its engine object was built from.
struct Keeps {
  const char* parameter;
};

/// Fills values[0 .. params) from the positional arguments and the keywords whose names
/// are in `kwnames` (their values follow the positional ones). False with TypeError set.
bool match_arguments(const Callable& c, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values);

/// Sets the Python exception for the C++ exception being handled (call inside catch).
void translate_exception() noexcept;

// ---- Buffers --------------------------------------------------------------------------------
//
// Code of the caller's can run in the middle of a call (an argument's __index__, __float__
// or __buffer__, the `empty` of the module attribute `np`, an object's __del__), and it can
// move an array's items elsewhere while the call holds the array's buffer (NumPy's
// resize(refcheck=False) frees the old memory). So a buffer's memory is used only while no
// such code can have run since the buffer was taken:
// - A buffer is open from when it is taken until the call's engine call has been made.
// - Before each step that can run caller code (converting an argument, making a result
//   array), every open buffer moves to a copy of the module's own (before_caller_code):
//   an argument's items are copied out at once (object items with a reference each), and
//   a result array's items, written by the engine into the copy, are put into the array
//   when the call returns it, its buffer taken again for that.
// So the last array a call takes, and the result array of a call that makes one, are used
// in place. Bodies reach the items through Span, Objects and ResultArray, which find them
// where they are when the engine is called.

/// The item an array parameter expects: its name in messages, its class ('i' signed
/// integer, 'f' real floating point, 'c' complex floating point, 'O' Python object) and
/// its size in bytes.
struct ItemType {
  const char* name;
  char kind;
  Py_ssize_t size;
};
inline constexpr ItemType kComplexItem{"double complex", 'c', 16};
inline constexpr ItemType kDoubleItem{"double", 'f', 8};
inline constexpr ItemType kIntItem{"int", 'i', 4};
inline constexpr ItemType kObjectItem{"CyFlexibleParameter", 'O', sizeof(PyObject*)};

/// A writable, C-contiguous, one-dimensional buffer of some object, held until release.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  /// Takes the buffer of `object` and checks it against `item`; it is then open. False
  /// with an exception set.
  bool acquire(PyObject* object, const ItemType& item, const char* name);
  void release();

  /// Copies the items out of the buffer's memory and uses the copy from then on; throws
  /// std::bad_alloc.
  void copy();
  bool copied() const { return copied_; }

  /// Where the items are: the buffer's memory, or the copy once it is made.
  void* data() const { return data_; }
  Py_ssize_t size() const { return size_; }
  const char* name() const { return name_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool objects_ = false;  // the items are references
  bool copied_ = false;
  void* data_ = nullptr;
  Py_ssize_t size_ = 0;
  std::vector<std::byte> copy_;
  const char* name_ = "";
};

/// Caller code may run next: every open buffer goes to its copy. False with MemoryError set.
bool before_caller_code();

/// The buffers that a call takes are open until close(), when its engine call has been made.
class OpenBuffers {
 public:
  OpenBuffers();
  ~OpenBuffers() { close(); }
  OpenBuffers(const OpenBuffers&) = delete;
  OpenBuffers& operator=(const OpenBuffers&) = delete;
  void close();

 private:
  std::size_t first_;
};

/// Throws std::invalid_argument: argument `name` holds `size` items, `wanted` needed.
[[noreturn]] void too_short(const char* name, Py_ssize_t size, Py_ssize_t wanted);

/// The items of an array argument.
template <class T>
class Span {
 public:
  explicit Span(const Buffer& buffer) : buffer_(&buffer) {}
  T* data() const { return static_cast<T*>(buffer_->data()); }
  Py_ssize_t size() const { return buffer_->size(); }
  /// The first n items: checks that they are there.
  T* first(Py_ssize_t n) const {
    if (n > size()) too_short(buffer_->name(), size(), n);
    return data();
  }

 private:
  const Buffer* buffer_;
};

/// An object array's buffer and the items read from it, in reading order (borrowed: the
/// array, or the copy of its items, holds them while the call lasts).
struct ObjectItems {
  Buffer buffer;
  std::vector<PyObject*> read;
};

/// Item i of an object array as an engine object of type t, noted as read; throws when it
/// is not one.
void* object_item(ObjectItems& items, Py_ssize_t i, TypeId t);

template <TypeId T>
struct Objects {
  ObjectItems* items;
  Py_ssize_t size() const { return items->buffer.size(); }
  Engine<T>& operator[](Py_ssize_t i) const {
    return *static_cast<Engine<T>*>(object_item(*items, i, T));
  }
};

/// Makes `np.empty(n, dtype=...)` for the item and takes its buffer into `buffer`; throws
/// PythonError.
Ref make_result_array(Py_ssize_t n, const ItemType& item, Buffer& buffer);
/// The array made by make_result_array, with the n items the engine wrote (put into it
/// when the buffer went to its copy); releases the buffer. Throws PythonError.
Ref finish_result_array(Ref array, Py_ssize_t n, const ItemType& item, Buffer& buffer);

/// A new NumPy array of n items that the engine fills.
template <class T>
class ResultArray {
 public:
  explicit ResultArray(Py_ssize_t n)
      : n_(n), buffer_(std::make_unique<Buffer>()), array_(make_result_array(n, kItem, *buffer_)) {}
  T* data() const { return static_cast<T*>(buffer_->data()); }
  /// The array, filled; throws PythonError.
  PyObject* release() { return finish_result_array(std::move(array_), n_, kItem, *buffer_).release(); }

 private:
  static constexpr const ItemType& kItem = std::is_same_v<T, double> ? kDoubleItem : kComplexItem;
  Py_ssize_t n_;
  std::unique_ptr<Buffer> buffer_;  // where the engine writes stays put when the array moves
  Ref array_;
};
using ComplexResult = ResultArray<std::complex<double>>;
using DoubleResult = ResultArray<double>;

/// A float64 result array of n * n items, returned reshaped to (n, n).
struct Square {
  DoubleResult array;
  Py_ssize_t n;
};

// ---- Parameter kinds -------------------------------------------------------------------------

/// When a kind converts its argument: with the numbers and arrays, with the type checks
/// of wrapper objects and strs, or after both (str encoding, pair sequences).
enum Stage { kConvert, kCheck, kLate };

template <class StorageT, Stage S>
struct Kind {
  constexpr explicit Kind(const char* parameter) : name(parameter) {}
  const char* name;
  using Storage = StorageT;
  static constexpr Stage stage = S;
  /// The type check made, with those of the wrapper objects, by kinds converted late.
  static bool check(PyObject*, const char*) { return true; }
  static Storage& get(Storage& s) { return s; }
  /// What a wrapper built with Keeps{name} keeps of this argument: the object itself.
  static void keep(PyObject* argument, Storage&, std::vector<Ref>& kept) {
    kept.push_back(Ref::borrow(argument));
  }
};

struct Int : Kind<int, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "int";
  static bool load(PyObject* o, int& out, const char* name);
};

struct Double : Kind<double, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "double";
  static bool load(PyObject* o, double& out, const char* name);
};

struct DoubleComplex : Kind<std::complex<double>, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "double complex";
  static bool load(PyObject* o, std::complex<double>& out, const char* name);
};

struct Bool : Kind<bool, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "bool";
  static bool load(PyObject* o, bool& out, const char* name);
};

/// Exactly a str, taken as its UTF-8 encoding.
struct Str : Kind<std::string, kLate> {
  using Kind::Kind;
  static constexpr const char* decl = "str";
  static bool check(PyObject* o, const char* name);
  static bool load(PyObject* o, std::string& out, const char* name);
};

/// A str (its UTF-8 encoding), bytes or bytearray (their bytes).
struct String : Kind<std::string, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "string";
  static bool load(PyObject* o, std::string& out, const char* name);
};

struct Pairs : Kind<Connections, kLate> {
  using Kind::Kind;
  static constexpr const char* decl = "";  // shown by its name alone
  static bool load(PyObject* o, Connections& out, const char* name);
};

/// The engine pointer of an object of type t (or derived); null with TypeError set.
void* load_wrapper(PyObject* o, TypeId t, const char* name);

template <TypeId T>
struct Wrapper : Kind<void*, kCheck> {
  using Kind::Kind;
  static constexpr const char* decl = kTypes[T].name;
  static bool load(PyObject* o, void*& out, const char* name) {
    out = load_wrapper(o, T, name);
    return out != nullptr;
  }
  static Engine<T>& get(void*& p) { return *static_cast<Engine<T>*>(p); }
};

template <class T, const ItemType& Item, const char* Decl>
struct ArrayKind : Kind<Buffer, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = Decl;
  static bool load(PyObject* o, Buffer& b, const char* name) { return b.acquire(o, Item, name); }
  static Span<T> get(Buffer& b) { return Span<T>(b); }
};
inline constexpr char kComplexArrayDecl[] = "double complex[::1]";
inline constexpr char kDoubleArrayDecl[] = "double[::1]";
inline constexpr char kIntArrayDecl[] = "int[::1]";
using DoubleComplexArray = ArrayKind<std::complex<double>, kComplexItem, kComplexArrayDecl>;
using DoubleArray = ArrayKind<double, kDoubleItem, kDoubleArrayDecl>;
using IntArray = ArrayKind<int, kIntItem, kIntArrayDecl>;

template <TypeId T>
struct ObjectArray : Kind<ObjectItems, kConvert> {
  using Kind::Kind;
  static constexpr const char* decl = "object[:]";
  static bool load(PyObject* o, ObjectItems& items, const char* name) {
    return items.buffer.acquire(o, kObjectItem, name);
  }
  static Objects<T> get(ObjectItems& items) { return {&items}; }
  /// The items the body read, not the array.
  static void keep(PyObject*, ObjectItems& items, std::vector<Ref>& kept) {
    for (PyObject* item : items.read) kept.push_back(Ref::borrow(item));
  }
};

template <class... K>
constexpr std::tuple<K...> params(K... kinds) {
  return {kinds...};
}

// ---- Results -------------------------------------------------------------------------------

Ref to_python(double value);
Ref to_python(int value);
Ref to_python(bool value);
Ref to_python(const std::complex<double>& value);
Ref to_python(const std::vector<int>& values);
Ref to_python(Square&& square);
template <class T>
Ref to_python(ResultArray<T>&& array) {
  return Ref(array.release());
}
Ref tuple_of(Ref* items, Py_ssize_t n);
template <class... A>
Ref to_python(std::tuple<A...>&& items) {
  return std::apply(
      [](auto&&... a) {
        Ref converted[] = {to_python(std::move(a))...};
        return tuple_of(converted, sizeof...(A));
      },
      std::move(items));
}
template <class A, class B>
Ref to_python(std::pair<A, B>&& items) {
  Ref converted[] = {to_python(std::move(items.first)), to_python(std::move(items.second))};
  return tuple_of(converted, 2);
}

// ---- Wrapper objects and calls -------------------------------------------------------------

/// Every wrapper object: the object header, then the engine object it owns (its
/// hierarchy's engine class; null until a constructor has made it).
struct WrapperObject {
  PyObject ob_base;
  void* engine;
};
inline void* engine_pointer(PyObject* self) {
  return reinterpret_cast<WrapperObject*>(self)->engine;
}

/// A call's arguments in the vectorcall form (positional values, then the keyword
/// values whose names are in `kwnames`), taken from a tuple and a dictionary.
struct CallArguments {
  std::vector<PyObject*> items;  // borrowed from the tuple and the dictionary
  Py_ssize_t nargs = 0;
  Ref kwnames;
  /// False with TypeError set when a keyword is not a str.
  bool take(PyObject* args, PyObject* kwargs);
};

// ---- The order of work of every call ---------------------------------------------------------

namespace detail {

/// Runs the body (its engine call), closes the call's buffers and converts the result.
template <class Body, class... A>
PyObject* call_body(Body& body, OpenBuffers& buffers, A&&... a) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, A...>>) {
    body(std::forward<A>(a)...);
    buffers.close();
    Py_RETURN_NONE;
  } else {
    auto result = body(std::forward<A>(a)...);
    buffers.close();
    return to_python(std::move(result)).release();
  }
}

/// Which parameter's objects a constructor keeps alive, and where they go.
struct Kept {
  int parameter = -1;
  std::vector<Ref>* objects = nullptr;
};

/// Matches, converts in parameter order (numbers and arrays; then the type checks of
/// wrapper objects and strs; then str encoding and pair sequences), runs the body (which
/// makes its result arrays and calls the engine once), converts its result and, after a
/// success, collects the objects `kept` asks for. Each conversion but the type checks can
/// run caller code: the buffers taken before it go to their copies first. Buffers are
/// released on every path.
template <class... K, std::size_t... I, class Body>
PyObject* run(Callable& c, const std::tuple<K...>& kinds, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames, Body&& body, std::index_sequence<I...>,
              Kept kept = {}) {
  PyObject* values[sizeof...(K) + 1] = {};
  if (!match_arguments(c, args, nargs, kwnames, values)) return c.fail(sizeof...(K) > 0);
  OpenBuffers buffers;
  std::tuple<typename K::Storage...> stored;
  [[maybe_unused]] const char* names[sizeof...(K) + 1] = {std::get<I>(kinds).name...};
  if (!((K::stage != kConvert ||
         (before_caller_code() && K::load(values[I], std::get<I>(stored), names[I]))) &&
        ...))
    return c.fail(true);
  if (!((K::stage == kCheck ? K::load(values[I], std::get<I>(stored), names[I])
                            : K::check(values[I], names[I])) &&
        ...))
    return c.fail(false);
  try {
    if (!((K::stage != kLate ||
           (before_caller_code() && K::load(values[I], std::get<I>(stored), names[I]))) &&
          ...))
      throw PythonError{};
    Ref result(call_body(body, buffers, K::get(std::get<I>(stored))...));
    if (result && kept.objects)
      ((int(I) == kept.parameter ? K::keep(values[I], std::get<I>(stored), *kept.objects)
                                 : void()),
       ...);
    return result.release();
  } catch (...) {
    translate_exception();
    return c.fail(true);
  }
}

template <class F>
struct FirstParameter : FirstParameter<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FirstParameter<R (C::*)(A...) const> {
  using type = std::tuple_element_t<0, std::tuple<A..., void>>;
};
/// What a method's body takes first: an engine class, or PyObject for the object itself.
template <class F>
using Receiver = std::remove_cv_t<
    std::remove_pointer_t<std::remove_reference_t<typename FirstParameter<F>::type>>>;

/// The parameters of a declaration, with their declared forms.
template <class... K>
std::vector<Parameter> declared(const std::tuple<K...>& kinds) {
  std::vector<Parameter> out;
  std::apply(
      [&](const auto&... k) {
        (out.push_back({k.name, std::decay_t<decltype(k)>::decl[0]
                                    ? std::string(std::decay_t<decltype(k)>::decl) + " " + k.name
                                    : std::string(k.name)}),
         ...);
      },
      kinds);
  return out;
}

/// Checks that `self` is an object of the method's type, holding an engine object when
/// `need_engine`. False with TypeError set otherwise.
bool check_receiver(const Callable& c, PyObject* self, bool need_engine);
/// Sets TypeError for a receiver whose engine object is not of the class the body takes.
PyObject* wrong_engine_kind(const Callable& c, PyObject* self);

template <TypeId T, class F, class... K>
class Method final : public Operation {
 public:
  Method(const char* name, std::tuple<K...> kinds, F body, int line)
      : Operation(T, name, false, declared(kinds), line), kinds_(kinds), body_(std::move(body)) {}

  PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) override {
    using R = Receiver<F>;
    constexpr bool raw = std::is_same_v<R, PyObject>;
    if (!check_receiver(*this, self, !raw)) return nullptr;
    if constexpr (raw) {
      return run(*this, kinds_, args, nargs, kwnames,
                 [&](auto&&... v) -> decltype(auto) { return body_(self, v...); },
                 std::index_sequence_for<K...>{});
    } else {
      auto* engine = static_cast<Engine<T>*>(engine_pointer(self));
      R* receiver = nullptr;
      if constexpr (std::is_same_v<R, Engine<T>>)
        receiver = engine;
      else
        receiver = dynamic_cast<R*>(engine);
      if (!receiver) return wrong_engine_kind(*this, self);
      return run(*this, kinds_, args, nargs, kwnames,
                 [&](auto&&... v) -> decltype(auto) { return body_(*receiver, v...); },
                 std::index_sequence_for<K...>{});
    }
  }

 private:
  std::tuple<K...> kinds_;
  F body_;
};

/// The position of the parameter that `keeps` names, -1 for none; throws when no
/// parameter has that name.
int kept_parameter(const Callable& c, Keeps keeps);

template <TypeId T, class F, class... K>
class Constructor final : public ConstructorBase {
 public:
  Constructor(std::tuple<K...> kinds, Keeps keeps, F body, int line)
      : ConstructorBase(T, kTypes[T].name, true, declared(kinds), line),
        kinds_(kinds),
        body_(std::move(body)) {
    kept_parameter_ = kept_parameter(*this, keeps);
  }

  void* make(PyObject* args, PyObject* kwargs, std::vector<Ref>& kept) override {
    std::unique_ptr<Engine<T>> made;
    auto body = [&](auto&&... v) { made.reset(body_(v...)); };
    const Kept keep{kept_parameter_, kept_parameter_ >= 0 ? &kept : nullptr};
    Ref done;
    if constexpr (kTypes[T].alloc == Alloc::kIgnoresArguments) {
      done = Ref(run(*this, kinds_, nullptr, 0, nullptr, body, std::index_sequence_for<K...>{}, keep));
    } else {
      CallArguments call;
      if (!call.take(args, kwargs)) return nullptr;
      done = Ref(run(*this, kinds_, call.items.data(), call.nargs, call.kwnames.get(), body,
                     std::index_sequence_for<K...>{}, keep));
    }
    return done ? made.release() : nullptr;
  }

 private:
  std::tuple<K...> kinds_;
  F body_;
};

template <class F, class... K>
class Function final : public Operation {
 public:
  Function(const char* name, std::tuple<K...> kinds, F body, int line)
      : Operation(kObject, name, false, declared(kinds), line),
        kinds_(kinds),
        body_(std::move(body)) {}

  PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) override {
    return run(*this, kinds_, args, nargs, kwnames, body_, std::index_sequence_for<K...>{});
  }

 private:
  std::tuple<K...> kinds_;
  F body_;
};

void add_method(std::unique_ptr<Operation> method);
void add_function(std::unique_ptr<Operation> function);
void add_constructor(TypeId t, std::unique_ptr<ConstructorBase> constructor);
void set_deleter(TypeId root, void (*deleter)(void*));

template <TypeId Root>
void delete_engine(void* p) {
  static_assert(sizeof(Engine<Root>) > 0, "include the engine class's header");
  delete static_cast<Engine<Root>*>(p);
}

}  // namespace detail

// ---- Declarations ----------------------------------------------------------------------------

/// Declares method `name` of type T (served to every subtype).
template <TypeId T, class... K, class F>
void method(const char* name, std::tuple<K...> kinds, F body, int line = __builtin_LINE()) {
  using R = detail::Receiver<F>;
  static_assert(std::is_same_v<R, PyObject> || std::is_base_of_v<Engine<T>, R>,
                "a method's body takes the type's engine object (or a class derived from it)");
  detail::set_deleter(root_of(T), &detail::delete_engine<root_of(T)>);
  detail::add_method(std::make_unique<detail::Method<T, F, K...>>(name, kinds, std::move(body), line));
}

/// Declares the constructor of type T: its body returns the new engine object. With
/// `keeps`, the new wrapper keeps the named parameter's objects alive (see the top).
template <TypeId T, class... K, class F>
void constructor(std::tuple<K...> kinds, Keeps keeps, F body, int line = __builtin_LINE()) {
  static_assert(kTypes[T].alloc != Alloc::kNone, "this type has no constructor of its own");
  static_assert(kTypes[T].alloc == Alloc::kConstructor || sizeof...(K) == 0,
                "this type's constructor ignores its arguments: it takes no parameters");
  detail::set_deleter(root_of(T), &detail::delete_engine<root_of(T)>);
  detail::add_constructor(
      T, std::make_unique<detail::Constructor<T, F, K...>>(kinds, keeps, std::move(body), line));
}
template <TypeId T, class... K, class F>
void constructor(std::tuple<K...> kinds, F body, int line = __builtin_LINE()) {
  constructor<T>(kinds, Keeps{nullptr}, std::move(body), line);
}

/// Declares a module function.
template <class... K, class F>
void function(const char* name, std::tuple<K...> kinds, F body, int line = __builtin_LINE()) {
  detail::add_function(std::make_unique<detail::Function<F, K...>>(name, kinds, std::move(body), line));
}

/// Registers a family's declarations; they run once, when the module is first initialised.
bool add_family(void (*declare)());

}  // namespace lfe::py

/// Opens the declarations of a family of types: `LFE_FAMILY(nodes) { ... }`.
#define LFE_FAMILY(family)                                                          \
  static void lfe_declare_##family();                                               \
  [[maybe_unused]] static const bool lfe_family_##family =                          \
      ::lfe::py::add_family(&lfe_declare_##family);                                 \
  static void lfe_declare_##family()
