// Method objects: the function objects that carry every declared operation (bound to an
// instance when fetched through it, called in the vectorcall style), and the registry of
// declarations that the module installs.
#include "bindings/functions.hpp"

#include "bindings/errors.hpp"
#include "bindings/kit.hpp"
#include "bindings/state.hpp"

#include <cstddef>
#include <stdexcept>
#include <string_view>

// The 3.12 stable ABI has vectorcall for heap types; built for 3.11, calls come through
// tp_call and are put into the same form.
#if Py_LIMITED_API + 0 >= 0x030C0000
#define LFE_VECTORCALL 1
#else
#define LFE_VECTORCALL 0
#endif

namespace lfe::py {

// ---- Declared operations ---------------------------------------------------------------------

Callable::Callable(TypeId type, const char* name, bool constructor, std::vector<Parameter> params,
                   int line)
    : type(type), constructor(constructor), name(name), line(line) {
  if (constructor)
    qualname = this->name + ".__new__";
  else if (type == kObject)
    qualname = name;
  else
    qualname = std::string(kTypes[type].name) + "." + name;
  doc = qualname + "(";
  if (is_method()) doc += params.empty() ? "self" : "self, ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    doc += (i ? ", " : "") + params[i].declared;
    this->params.push_back(params[i].name);
  }
  doc += ")";
}

// Idempotent: py_name is set last, so if an earlier step throws, py_name stays null and the next
// call starts over, clearing py_params first.
void Callable::prepare() {
  if (py_name) return;
  py_params.clear();
  for (const char* p : params) py_params.push_back(check(PyUnicode_InternFromString(p)));
  py_qualname = check(PyUnicode_FromString(qualname.c_str()));
  // Constructors get None as their __doc__; every other callable gets its signature text.
  py_doc = constructor ? Py_NewRef(Py_None) : check(PyUnicode_FromString(doc.c_str()));
  py_name = check(PyUnicode_InternFromString(name.c_str()));
}

// Always returns null, so a slot can return the result directly. The entry is named with the
// module prefix. Its code object is built on the first failure and kept in traceback_code.
PyObject* Callable::fail(bool traceback_entry) {
  if (traceback_entry)
    add_traceback(("load_flow_engine.ondrel." + qualname).c_str(), line, traceback_code);
  return nullptr;
}

// ---- Registry --------------------------------------------------------------------------------

namespace {

// families holds the declaring functions gathered by add_family. declared stops them from running
// twice. constructors and deleters are indexed by TypeId, with one slot per type.
struct Registry {
  std::vector<void (*)()> families;
  bool declared = false;
  std::vector<std::unique_ptr<Operation>> methods;
  std::vector<std::unique_ptr<Operation>> functions;
  std::unique_ptr<ConstructorBase> constructors[kTypeCount];
  void (*deleters[kTypeCount])(void*) = {};
};

// Never destroyed: method objects may outlive static destruction at exit.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

// Always returns true. The declaring function only runs later, in declare_families.
bool add_family(void (*declare)()) {
  registry().families.push_back(declare);
  return true;
}

namespace detail {

// A second method with the same type and name is rejected. Functions get no such check in
// add_function.
void add_method(std::unique_ptr<Operation> method) {
  for (const auto& m : registry().methods)
    if (m->type == method->type && m->name == method->name)
      throw std::logic_error(method->qualname + " is declared twice");
  registry().methods.push_back(std::move(method));
}

void add_function(std::unique_ptr<Operation> function) {
  registry().functions.push_back(std::move(function));
}

// Each type takes at most one constructor.
void add_constructor(TypeId t, std::unique_ptr<ConstructorBase> constructor) {
  if (registry().constructors[t]) throw std::logic_error(constructor->qualname + " is declared twice");
  registry().constructors[t] = std::move(constructor);
}

void set_deleter(TypeId root, void (*deleter)(void*)) { registry().deleters[root] = deleter; }

// Returns the index of the kept parameter, or -1 when nothing is kept. For example, with
// parameters (bus, phase) and keeps.parameter "phase", the result is 1. A name matching no
// parameter throws.
int kept_parameter(const Callable& c, Keeps keeps) {
  if (!keeps.parameter) return -1;
  for (std::size_t i = 0; i < c.params.size(); ++i)
    if (std::string_view(c.params[i]) == keeps.parameter) return static_cast<int>(i);
  throw std::logic_error(c.qualname + " keeps no parameter named " + keeps.parameter);
}

}  // namespace detail

ConstructorBase* constructor_of(TypeId t) { return registry().constructors[t].get(); }

void (*deleter_of(TypeId root))(void*) { return registry().deleters[root]; }

// If a declaring function throws, everything registered so far is dropped. Otherwise a later retry
// would hit "declared twice" on the first run's entries. declared is set only after every family
// succeeds. The families and deleters lists are kept.
void declare_families() {
  Registry& r = registry();
  if (r.declared) return;
  try {
    for (auto declare : r.families) declare();
  } catch (...) {
    r.methods.clear();
    r.functions.clear();
    for (auto& c : r.constructors) c.reset();
    throw;
  }
  r.declared = true;
}

// ---- Function objects ------------------------------------------------------------------------

namespace {

// ob_base comes first so a PyObject* can be reinterpreted as a FunctionObject. The vectorcall
// field's offset is published through __vectorcalloffset__.
struct FunctionObject {
  PyObject ob_base;
  Operation* callable;
  PyObject* self;  // the receiver a method is bound to, or null
#if LFE_VECTORCALL
  vectorcallfunc vectorcall;
#endif
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// A method fetched through the class has no self, so the receiver comes from the arguments. For
// example, Type.m(obj, x) calls m with receiver obj and arguments (x). A plain function gets a
// null receiver.
PyObject* call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Operation& c = *f->callable;
  if (!c.is_method()) return c.call(nullptr, args, nargs, kwnames);
  if (f->self) return c.call(f->self, args, nargs, kwnames);
  // Called through the type: the first positional argument is the receiver.
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "%.200S() %s", c.py_name, "needs an argument");
    return nullptr;
  }
  return c.call(args[0], args + 1, nargs - 1, kwnames);
}

#if LFE_VECTORCALL
// PyVectorcall_NARGS strips the offset flag from nargsf to leave the positional count.
PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return call(as_function(callable), args, PyVectorcall_NARGS(nargsf), kwnames);
}
#else
PyObject* call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) {
  CallArguments a;
  if (!a.take(args, kwargs)) return nullptr;
  return call(as_function(callable), a.items.data(), a.nargs, a.kwnames.get());
}
#endif

// The memory comes from the type's tp_alloc slot, fetched with PyType_GetSlot. The object takes a
// new reference to self, which may be null. The Operation is only pointed to: the registry owns it
// and is never destroyed.
PyObject* new_function(PyObject* type, Operation* c, PyObject* self) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* o = alloc(tp, 0);
  if (!o) return nullptr;
  FunctionObject* f = as_function(o);
  f->callable = c;
  f->self = Py_XNewRef(self);
#if LFE_VECTORCALL
  f->vectorcall = vectorcall;
#endif
  return o;
}

// This is the descriptor get. A lookup through the class (obj null or None) or on an object that
// is already bound returns the object itself. Otherwise it returns a new object of the same type,
// bound to obj.
PyObject* bind(PyObject* func, PyObject* obj, PyObject*) {
  FunctionObject* f = as_function(func);
  if (!obj || obj == Py_None || f->self) return Py_NewRef(func);
  return new_function(reinterpret_cast<PyObject*>(Py_TYPE(func)), f->callable, obj);
}

// The type is visited because each instance of this heap type holds a reference to it, which
// dealloc releases.
int traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_function(o)->self);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  return 0;
}

int clear(PyObject* o) {
  Py_CLEAR(as_function(o)->self);
  return 0;
}

// The object is untracked before its fields are cleared, so the collector never sees it half torn
// down. The type is released after the memory is freed, because tp_free is read from it.
void dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  clear(o);
  PyTypeObject* tp = Py_TYPE(o);
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(o);
  Py_DECREF(tp);
}

PyObject* repr(PyObject* o) {
  FunctionObject* f = as_function(o);
  if (f->self)
    return PyUnicode_FromFormat("<bound method %U of %R>", f->callable->py_qualname, f->self);
  return PyUnicode_FromFormat("<function %U>", f->callable->py_qualname);
}

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(as_function(o)->callable->py_name); }
PyObject* get_qualname(PyObject* o, void*) {
  return Py_NewRef(as_function(o)->callable->py_qualname);
}
PyObject* get_doc(PyObject* o, void*) { return Py_NewRef(as_function(o)->callable->py_doc); }
PyObject* get_module(PyObject*, void*) { return Py_NewRef(state().s_module_name); }

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#if LFE_VECTORCALL
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
#endif

// DISALLOW_INSTANTIATION means Python code cannot create these objects; only new_function makes
// them.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION
#if LFE_VECTORCALL
                                 | Py_TPFLAGS_HAVE_VECTORCALL
#endif
    ;

#if LFE_VECTORCALL
// PyVectorcall_Call finds the vectorcall pointer through the __vectorcalloffset__ member. That is
// why members goes with it.
#define LFE_CALL_SLOTS {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)}, {Py_tp_members, members}
#else
#define LFE_CALL_SLOTS {Py_tp_call, reinterpret_cast<void*>(call_with_tuple)}
#endif

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind)},
    LFE_CALL_SLOTS,
    {0, nullptr}};

// There is no Py_tp_descr_get here, so a module function stored on a class is not bound to
// instances.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    LFE_CALL_SLOTS,
    {0, nullptr}};

// Methods behave as unbound methods: the interpreter may call them with the receiver
// first instead of binding them.
PyType_Spec method_spec = {"load_flow_engine.ondrel.method", sizeof(FunctionObject), 0,
                           kFlags | Py_TPFLAGS_METHOD_DESCRIPTOR, method_slots};
// function_spec lacks Py_TPFLAGS_METHOD_DESCRIPTOR, so the interpreter never passes a receiver
// first.
PyType_Spec function_spec = {"load_flow_engine.ondrel.function", sizeof(FunctionObject), 0, kFlags,
                             function_slots};

}  // namespace

// This must run before new_method_object or install_declarations, which read method_type and
// function_type from the module state.
void create_function_types() {
  ModuleState& s = state();
  s.method_type = check(PyType_FromSpec(&method_spec));
  s.function_type = check(PyType_FromSpec(&function_spec));
}

// prepare runs first because the getters and repr read py_name, py_qualname and py_doc.
Ref new_method_object(Operation& c) {
  c.prepare();
  return Ref(check(new_function(state().method_type, &c, nullptr)));
}

// Each method object is set as an attribute on the Python type for its TypeId. Constructors are
// only prepared, not installed. Module functions are added under their declared name.
void install_declarations(PyObject* module) {
  declare_families();
  Registry& r = registry();
  for (const auto& m : r.methods) {
    Ref f = new_method_object(*m);
    check(PyObject_SetAttr(state().types[m->type], m->py_name, f.get()) == 0);
  }
  for (const auto& c : r.constructors)
    if (c) c->prepare();
  for (const auto& fn : r.functions) {
    fn->prepare();
    Ref f(check(new_function(state().function_type, fn.get(), nullptr)));
    check(PyModule_AddObjectRef(module, fn->name.c_str(), f.get()) == 0);
  }
}

}  // namespace lfe::py
