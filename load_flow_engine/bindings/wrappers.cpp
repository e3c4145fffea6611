// The wrapper types: allocation (running the declared constructor), deallocation (deleting
// the engine object) and the refusal of pickling.
#include "bindings/wrappers.hpp"

#include "bindings/functions.hpp"
#include "bindings/kit.hpp"
#include "bindings/state.hpp"

#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace lfe::py {

namespace {

PyObject* allocate_wrapper(TypeId t, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyType_GetFlags(type) & Py_TPFLAGS_IS_ABSTRACT) {
    // The interpreter's own allocation refuses abstract classes with its usual message.
    auto object_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    return object_new(type, state().empty_tuple, nullptr);
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref self(alloc(type, 0));
  if (!self || kTypes[t].alloc == Alloc::kNone) return self.release();
  ConstructorBase* constructor = constructor_of(t);
  if (!constructor) {
    PyErr_Format(PyExc_TypeError, "cannot create 'load_flow_engine.ondrel.%s' instances",
                 kTypes[t].name);
    return nullptr;
  }
  std::vector<Ref> kept;
  void* engine = constructor->make(args, kwargs, kept);
  if (!engine) return nullptr;  // `self` goes with its null pointer
  reinterpret_cast<WrapperObject*>(self.get())->engine = engine;
  if (!kept.empty()) {
    try {
      state().kept.emplace(self.get(), std::move(kept));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;  // `self` goes, deleting its engine object
    }
  }
  return self.release();
}

// Deletes the engine object, then drops what the wrapper kept for it: an engine object
// never outlives what it points to. Dropping the kept objects may deallocate other
// wrappers, so the entry leaves the table first.
void release_engine(TypeId root, PyObject* self) {
  auto* wrapper = reinterpret_cast<WrapperObject*>(self);
  if (!wrapper->engine) return;
  PyObject* pending = take_exception();
  if (auto deleter = deleter_of(root)) deleter(wrapper->engine);
  wrapper->engine = nullptr;
  auto& table = state().kept;
  if (auto entry = table.find(self); entry != table.end()) {
    std::vector<Ref> kept = std::move(entry->second);
    table.erase(entry);
  }
  restore_exception(pending);
}

void dealloc_wrapper(TypeId root, PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked (a Python subclass's deallocation has done it already; harmless then)
  // before anything can start a collection that would visit a half-released object.
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  release_engine(root, self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// The types whose wrappers keep objects alive take part in cyclic garbage collection, so
// that a cycle through a Python subclass's attribute (`network.solver = solver`) is
// freed. The collector sees the type (instances of heap types refer to it) and the kept
// objects; breaking a cycle releases the wrapper as its deallocation does, engine object
// first, so engine objects go in an order in which none outlives what it points to.
int traverse_wrapper(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& table = state().kept;
  if (auto entry = table.find(self); entry != table.end())
    for (const Ref& kept : entry->second) Py_VISIT(kept.get());
  return 0;
}

// One allocation, deallocation and clearing routine per type: a Python subclass
// inherits them, and they know which of the module's types they serve.
template <int I>
PyObject* allocate(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return allocate_wrapper(TypeId(I), type, args, kwargs);
}
template <int I>
void dealloc(PyObject* self) {
  dealloc_wrapper(root_of(TypeId(I)), self);
}
template <int I>
int clear(PyObject* self) {
  release_engine(root_of(TypeId(I)), self);
  return 0;
}
template <int I>
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc<I>)},
                       {Py_tp_new, reinterpret_cast<void*>(allocate<I>)},
                       {0, nullptr}};
template <int I>
PyType_Slot gc_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc<I>)},
                          {Py_tp_new, reinterpret_cast<void*>(allocate<I>)},
                          {Py_tp_traverse, reinterpret_cast<void*>(traverse_wrapper)},
                          {Py_tp_clear, reinterpret_cast<void*>(clear<I>)},
                          {0, nullptr}};
struct TypeSlots {
  PyType_Slot* plain;
  PyType_Slot* gc;
};
template <std::size_t... I>
constexpr std::array<TypeSlots, kTypeCount> slot_table(std::index_sequence<I...>) {
  return {TypeSlots{slots<I>, gc_slots<I>}...};
}

const char* pickling_message(TypeId t) {
  if (kTypes[t].alloc != Alloc::kNone) return "no default __reduce__ due to non-trivial constructor";
  return root_of(t) == CyAbstractSolver
             ? "self.solver cannot be converted to a Python object for pickling"
             : "self.element cannot be converted to a Python object for pickling";
}

// `__reduce__` (no argument) and `__setstate__` (the state): both raise TypeError.
class PicklingRefusal final : public Operation {
 public:
  PicklingRefusal(TypeId t, const char* name, std::vector<Parameter> params)
      : Operation(t, name, false, std::move(params), __LINE__), message_(pickling_message(t)) {}

  PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) override {
    if (!detail::check_receiver(*this, self, false)) return nullptr;
    PyObject* values[1];
    if (!match_arguments(*this, args, nargs, kwnames, values)) return fail(!params.empty());
    PyErr_SetString(PyExc_TypeError, message_);
    return fail(true);
  }

 private:
  const char* message_;
};

void refuse_pickling(TypeId t) {
  // Made once per process and never destroyed, like the declared methods.
  static PicklingRefusal* refusals[kTypeCount][2] = {};
  if (!refusals[t][0]) {
    refusals[t][0] = new PicklingRefusal(t, "__reduce__", {});
    refusals[t][1] = new PicklingRefusal(t, "__setstate__", {{"state", "state"}});
  }
  for (PicklingRefusal* refusal : refusals[t]) {
    Ref method = new_method_object(*refusal);
    check(PyObject_SetAttr(state().types[t], refusal->py_name, method.get()) == 0);
  }
}

}  // namespace

void create_types(PyObject* module) {
  static const std::array<TypeSlots, kTypeCount> table =
      slot_table(std::make_index_sequence<kTypeCount>{});
  static std::string names[kTypeCount];
  static PyType_Spec specs[kTypeCount];
  ModuleState& s = state();
  create_function_types();
  declare_families();  // which constructors keep objects alive
  bool collected[kTypeCount] = {};
  for (int i = 0; i < kTypeCount; ++i) {
    const TypeId base = kTypes[i].base;
    const ConstructorBase* constructor = constructor_of(TypeId(i));
    collected[i] = (constructor && constructor->keeps_objects()) || (base != kObject && collected[base]);
    names[i] = std::string("load_flow_engine.ondrel.") + kTypes[i].name;
    specs[i] = {names[i].c_str(), sizeof(WrapperObject), 0,
                static_cast<unsigned>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                      (collected[i] ? Py_TPFLAGS_HAVE_GC : 0)),
                collected[i] ? table[i].gc : table[i].plain};
    s.types[i] = check(PyType_FromSpecWithBases(&specs[i], base == kObject ? nullptr : s.types[base]));
    check(PyModule_AddObjectRef(module, kTypes[i].name, s.types[i]) == 0);
    refuse_pickling(TypeId(i));
  }
}

}  // namespace lfe::py
