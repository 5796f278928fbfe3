/*
 * Keeps typed property values, converts them to and from a line-based text, and maintains the tree
 * of components that own one another. FromText passes the value part of a line to ParseValue and
 * stores the result through SetValue; ToText writes the entries back in stored order. ReadSettings
 * looks up a component's published properties under its name and calls their setters, and
 * WriteSettings goes the other way through the getters. Ownership is held as raw pointers on both
 * sides, so constructor and destructor keep the owner's list and the child's FOwner in step.
 */
#include "platform/Component.h"

#include <algorithm>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace vlx {

namespace {

// The variant's index is taken as the kind, so the alternatives of TPropertyValue must stay in the
// order of TPropertyKind: integer 0, boolean 1, string 2.
TPropertyKind KindOf(const TPropertyValue& value) noexcept {
    return static_cast<TPropertyKind>(value.index());
}

[[noreturn]] void BadLine(size_t line, const char* reason) {
    throw EPropertyError("Settings line " + std::to_string(line) + ": " + reason);
}

TPropertyValue ParseValue(std::string_view text, size_t line) {
    // Only the bare words become Booleans; 'true' in quotes reaches the text branch and stays a
    // string.
    if (SameText(text, "true")) return true;
    if (SameText(text, "false")) return false;
    if (!text.empty() && text.front() == '\'') {
        std::string out;
        size_t i = 1;
        for (;;) {
            if (i >= text.size()) BadLine(line, "unterminated text");
            if (text[i] == '\'') {
                // A doubled quote stands for one, so 'it''s' yields it's. A single quote closes
                // the text and must be its last character.
                if (i + 1 < text.size() && text[i + 1] == '\'') {
                    out += '\'';
                    i += 2;
                    continue;
                }
                if (i + 1 != text.size()) BadLine(line, "text after the closing quote");
                return out;
            }
            out += text[i++];
        }
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Catches empty text and a lone sign, which would skip the digit loop and come out as 0.
    if (i == text.size()) BadLine(line, "not a value");
    int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') BadLine(line, "not a value");
        n = n * 10 + (text[i] - '0');
        // Tested after each digit, so n cannot overflow however long the input is. INT32_MAX + 1
        // passes here because -2147483648 needs it; the test after the negation rejects 2147483648
        // without a minus.
        if (n > int64_t{INT32_MAX} + 1) BadLine(line, "integer out of range");
    }
    if (negative) n = -n;
    if (n > INT32_MAX) BadLine(line, "integer out of range");
    return static_cast<int32_t>(n);
}

}  // namespace

void TComponentSettings::SetValue(std::string_view component, std::string_view property,
                                  TPropertyValue value) {
    // A replaced entry keeps its place, so a repeated line in a settings text changes the value
    // but not the order.
    for (TEntry& e : FEntries)
        if (SameText(e.Component, component) && SameText(e.Property, property)) {
            e.Value = std::move(value);
            return;
        }
    FEntries.push_back(TEntry{std::string(component), std::string(property), std::move(value)});
}

const TPropertyValue* TComponentSettings::FindValue(std::string_view component,
                                                    std::string_view property) const noexcept {
    // The result points into FEntries; a later SetValue that adds an entry may move the storage
    // and leave it dangling.
    for (const TEntry& e : FEntries)
        if (SameText(e.Component, component) && SameText(e.Property, property)) return &e.Value;
    return nullptr;
}

TComponentSettings TComponentSettings::FromText(std::string_view text) {
    TComponentSettings settings;
    size_t lineNo = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNo;
        line = TrimView(line);
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits the line, so a quoted value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) BadLine(lineNo, "missing '='");
        const std::string_view name = TrimView(line.substr(0, eq));
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
            BadLine(lineNo, "expected Component.Property");
        settings.SetValue(name.substr(0, dot), name.substr(dot + 1),
                          ParseValue(TrimView(line.substr(eq + 1)), lineNo));
    }
    return settings;
}

std::string TComponentSettings::ToText() const {
    std::string out;
    for (const TEntry& e : FEntries) {
        out += e.Component;
        out += '.';
        out += e.Property;
        out += " = ";
        if (const auto* i = std::get_if<int32_t>(&e.Value)) {
            out += std::to_string(*i);
        } else if (const auto* b = std::get_if<bool>(&e.Value)) {
            out += *b ? "True" : "False";
        } else {
            out += '\'';
            for (char c : std::get<std::string>(e.Value)) {
                if (c == '\'') out += '\'';
                out += c;
            }
            out += '\'';
        }
        out += '\n';
    }
    return out;
}

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
    // The owner will delete this pointer, so an owned component must come from new unless it is
    // destroyed before its owner.
    if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    // A component destroyed while its owner is destroying its components has
    // already been taken off the owner's list.
    while (!FComponents.empty()) {
        // The child is unlinked on both sides before the delete, so its destructor does not search
        // this list. The list is read afresh each round because a child's destructor may itself
        // delete siblings.
        TComponent* last = FComponents.back();
        FComponents.pop_back();
        last->FOwner = nullptr;
        delete last;
    }
    if (FOwner) {
        auto& siblings = FOwner->FComponents;
        siblings.erase(std::find(siblings.begin(), siblings.end(), this));
    }
}

TComponent* TComponent::Components(int32_t index) const {
    if (index < 0 || index >= ComponentCount()) RaiseListIndexError(index);
    return FComponents[static_cast<size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const noexcept {
    for (TComponent* c : FComponents)
        if (SameText(c->FName, name)) return c;
    return nullptr;
}

std::span<const TPropertyInfo> TComponent::GetPublishedProperties() const {
    return {};
}

void TComponent::ReadSettings(const TComponentSettings& settings) {
    for (const TPropertyInfo& p : GetPublishedProperties()) {
        const TPropertyValue* value = settings.FindValue(FName, p.Name);
        if (value == nullptr) continue;
        // Nothing is converted between kinds: a stored 1 does not suit a Boolean property.
        if (KindOf(*value) != p.Kind)
            throw EPropertyError("Invalid value for property " + FName + "." + p.Name);
        p.Set(*this, *value);
    }
}

void TComponent::WriteSettings(TComponentSettings& settings) const {
    // Entries are keyed by name alone, so components sharing a name overwrite each other's values
    // for the same property.
    for (const TPropertyInfo& p : GetPublishedProperties())
        settings.SetValue(FName, p.Name, p.Get(*this));
}

void TComponent::ReadComponentSettings(const TComponentSettings& settings) {
    ReadSettings(settings);
    // By index: a setter may add owned components, which are then read too.
    for (size_t i = 0; i < FComponents.size(); ++i) FComponents[i]->ReadComponentSettings(settings);
}

}  // namespace vlx
