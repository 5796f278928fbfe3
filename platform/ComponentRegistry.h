// The component registry: component classes listed by group name, in the
// order of registration, for design tools and programs that make components
// by class name.
//
// Threads: registration and queries may come from any thread (one lock).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/Export.h"

namespace vlx {

// Makes a new component of the class, owned by owner (which may be null).
using TComponentFactory = TComponent* (*)(TComponent* owner);

struct TComponentClass {
    std::string ClassName;
    TComponentFactory Create = nullptr;
};

// Adds the classes, in the order given, to the group (made on first use).
// Class names are unique across the registry: a class registered before
// keeps its group and place, and registering it again changes nothing.
VLX_API void RegisterComponents(std::string_view group, std::span<const TComponentClass> classes);

// The group names in the order of their first registration.
VLX_API std::vector<std::string> GetComponentGroups();
// The classes of a group (name compared ignoring ASCII letter case), in the
// order of registration; empty for an unknown group.
VLX_API std::vector<TComponentClass> GetRegisteredComponents(std::string_view group);
// The class of that name (letter case significant), if registered.
VLX_API std::optional<TComponentClass> FindComponentClass(std::string_view className);

// Empties the registry (for programs and tests that register afresh).
VLX_API void ClearComponentRegistry();

}  // namespace vlx
