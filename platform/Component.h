// The component base: an object with an owner and a name that is destroyed
// together with its owner, and whose published properties can be restored
// from, and stored into, a settings store (TComponentSettings) in the order in
// which the class declares them.
//
// A class publishes its properties by overriding GetPublishedProperties with
// a static table; the base's entries come first. The settings store holds
// typed values per component name and property name, and has a small text
// form of its own:
//
//   VLServer.ListenPort = 8080
//   VLServer.EnableIntrospection = True
//   Client.Host = 'example.org'
//
// Threads: a component and a settings store belong to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Export.h"
#include "platform/RefCounted.h"

namespace vlx {

class TComponent;

// A property value as a settings store keeps it.
using TPropertyValue = std::variant<int32_t, bool, std::string>;

enum class TPropertyKind : uint8_t { pkInteger, pkBoolean, pkString };

// A stored value that does not suit its property, or a settings text that
// does not parse; the message names the component and property, or the line.
class VLX_API EPropertyError : public Exception {
public:
    using Exception::Exception;
};

// One published property: its name, its kind and its two accessors.
struct TPropertyInfo {
    const char* Name;
    TPropertyKind Kind;
    TPropertyValue (*Get)(const TComponent& component);
    void (*Set)(TComponent& component, const TPropertyValue& value);
};

// Stored property values by component name and property name (names compared
// ignoring ASCII letter case), kept in the order they were first stored.
class VLX_API TComponentSettings {
public:
    // Stores (or replaces) the value of one property of one component.
    void SetValue(std::string_view component, std::string_view property, TPropertyValue value);
    // The stored value, or nullptr.
    const TPropertyValue* FindValue(std::string_view component,
                                    std::string_view property) const noexcept;
    bool Empty() const noexcept { return FEntries.empty(); }

    // Parses the text form: one "Component.Property = value" per line, where
    // value is a decimal integer, True or False (any letter case), or a text
    // in single quotes with '' for a quote; blank lines and lines starting
    // with # are skipped. Raises EPropertyError naming the line number.
    static TComponentSettings FromText(std::string_view text);
    std::string ToText() const;

private:
    struct TEntry {
        std::string Component;
        std::string Property;
        TPropertyValue Value;
    };
    std::vector<TEntry> FEntries;
};

class VLX_API TComponent : public TObject {
public:
    // Registers the new component with owner (when given), which destroys it
    // with itself.
    explicit TComponent(TComponent* owner);
    // Destroys the owned components, last owned first, then leaves the owner.
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* GetOwner() const noexcept { return FOwner; }
    const std::string& GetName() const noexcept { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    int32_t ComponentCount() const noexcept { return static_cast<int32_t>(FComponents.size()); }
    // Raises EListError for an index outside 0 .. ComponentCount()-1.
    TComponent* Components(int32_t index) const;
    // The first owned component with that name (ASCII letter case ignored),
    // or nullptr.
    TComponent* FindComponent(std::string_view name) const noexcept;

    // The published properties in declared order. The base publishes none.
    virtual std::span<const TPropertyInfo> GetPublishedProperties() const;

    // Applies the stored values for this component's name to its published
    // properties, in declared order; a property without a stored value keeps
    // its value. Raises EPropertyError for a value of the wrong kind (the
    // properties before it stay applied) and whatever a setter raises.
    void ReadSettings(const TComponentSettings& settings);
    // Stores every published property (a property has no default value, so
    // all are stored) under this component's name.
    void WriteSettings(TComponentSettings& settings) const;
    // Reads the settings of this component and then, in the order they were
    // made, of every component it owns (recursively), as loading a form does.
    void ReadComponentSettings(const TComponentSettings& settings);

private:
    TComponent* FOwner;
    std::string FName;
    std::vector<TComponent*> FComponents;
};

}  // namespace vlx
