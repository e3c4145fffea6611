#pragma once
// The module's 36 wrapper types, in the order they are created, with their bases, their
// allocation kinds and the engine class that objects of each hierarchy own.

namespace lfe::py {

enum TypeId : int {
  CyElement, CyBranch, CySwitch, CyOpenSwitch, CySimplifiedLine, CyShuntLine, CyBus,
  CyLoad, CyPowerLoad, CyDeltaPowerLoad, CyAdmittanceLoad, CyDeltaAdmittanceLoad,
  CyCurrentLoad, CyDeltaCurrentLoad, CyLoadBalancer, CyControl, CyProjection,
  CyFlexibleParameter, CyFlexibleLoad, CyDeltaFlexibleLoad, CyGround, CyPotentialRef,
  CyDeltaPotentialRef, CyVoltageSource, CyDeltaVoltageSource, CyTransformer,
  CyThreePhaseTransformer, CySingleTransformer, CyCenterTransformer,
  CySingleVoltageRegulator, CyElectricalNetwork, CyAbstractSolver, CyAbstractNewton,
  CyNewton, CyNewtonGoldstein, CyBackwardForward,
  kTypeCount,
  kObject = kTypeCount  ///< the base `object`
};

/// What a type call does after allocating the object.
enum class Alloc {
  kNone,              ///< nothing: the arguments are ignored, the engine pointer stays null
  kConstructor,       ///< matches and converts the arguments, creates the engine object
  kIgnoresArguments,  ///< creates the engine object; the arguments are ignored
};

struct TypeRow {
  const char* name;
  TypeId base;
  Alloc alloc;
};

inline constexpr TypeRow kTypes[kTypeCount] = {
    {"CyElement", kObject, Alloc::kNone},
    {"CyBranch", CyElement, Alloc::kNone},
    {"CySwitch", CyBranch, Alloc::kConstructor},
    {"CyOpenSwitch", CyBranch, Alloc::kConstructor},
    {"CySimplifiedLine", CyBranch, Alloc::kConstructor},
    {"CyShuntLine", CyBranch, Alloc::kConstructor},
    {"CyBus", CyElement, Alloc::kConstructor},
    {"CyLoad", CyElement, Alloc::kNone},
    {"CyPowerLoad", CyLoad, Alloc::kConstructor},
    {"CyDeltaPowerLoad", CyLoad, Alloc::kConstructor},
    {"CyAdmittanceLoad", CyLoad, Alloc::kConstructor},
    {"CyDeltaAdmittanceLoad", CyLoad, Alloc::kConstructor},
    {"CyCurrentLoad", CyLoad, Alloc::kConstructor},
    {"CyDeltaCurrentLoad", CyLoad, Alloc::kConstructor},
    {"CyLoadBalancer", CyLoad, Alloc::kConstructor},
    {"CyControl", kObject, Alloc::kConstructor},
    {"CyProjection", kObject, Alloc::kConstructor},
    {"CyFlexibleParameter", kObject, Alloc::kConstructor},
    {"CyFlexibleLoad", CyLoad, Alloc::kConstructor},
    {"CyDeltaFlexibleLoad", CyLoad, Alloc::kConstructor},
    {"CyGround", CyElement, Alloc::kIgnoresArguments},
    {"CyPotentialRef", CyElement, Alloc::kIgnoresArguments},
    {"CyDeltaPotentialRef", CyElement, Alloc::kConstructor},
    {"CyVoltageSource", CyElement, Alloc::kConstructor},
    {"CyDeltaVoltageSource", CyElement, Alloc::kConstructor},
    {"CyTransformer", CyBranch, Alloc::kNone},
    {"CyThreePhaseTransformer", CyTransformer, Alloc::kConstructor},
    {"CySingleTransformer", CyTransformer, Alloc::kConstructor},
    {"CyCenterTransformer", CyTransformer, Alloc::kConstructor},
    {"CySingleVoltageRegulator", CyBranch, Alloc::kConstructor},
    {"CyElectricalNetwork", kObject, Alloc::kConstructor},
    {"CyAbstractSolver", kObject, Alloc::kNone},
    {"CyAbstractNewton", CyAbstractSolver, Alloc::kNone},
    {"CyNewton", CyAbstractNewton, Alloc::kConstructor},
    {"CyNewtonGoldstein", CyAbstractNewton, Alloc::kConstructor},
    {"CyBackwardForward", CyAbstractSolver, Alloc::kConstructor},
};

/// The type at the top of `t`'s hierarchy (the one whose base is `object`).
constexpr TypeId root_of(TypeId t) {
  while (kTypes[t].base != kObject) t = kTypes[t].base;
  return t;
}

}  // namespace lfe::py

// The engine classes that the wrappers own, one per hierarchy: a wrapper's pointer field
// holds the root class of its hierarchy (an Element for CyBus, an AbstractSolver for
// CyNewton) and the object is deleted through it.
class Element;
class Control;
class Projection;
class FlexibleParameter;
class ElectricalNetwork;
class AbstractSolver;

namespace lfe::py {

template <TypeId Root>
struct Holds;
template <> struct Holds<CyElement> { using type = ::Element; };
template <> struct Holds<CyControl> { using type = ::Control; };
template <> struct Holds<CyProjection> { using type = ::Projection; };
template <> struct Holds<CyFlexibleParameter> { using type = ::FlexibleParameter; };
template <> struct Holds<CyElectricalNetwork> { using type = ::ElectricalNetwork; };
template <> struct Holds<CyAbstractSolver> { using type = ::AbstractSolver; };

/// The engine class held by objects of type T (the root class of its hierarchy).
template <TypeId T>
using Engine = typename Holds<root_of(T)>::type;

}  // namespace lfe::py
