/*
 * Keeps one process-wide list of named groups, each holding its component classes, behind a single
 * mutex. The functions that read or change it take the lock first, and the queries return copies,
 * so a caller can go on using a result after the lock is released or the registry is cleared.
 */
#include "platform/ComponentRegistry.h"

#include <mutex>

#include "platform/SysUtils.h"

namespace vlx {

namespace {

struct TGroup {
    std::string Name;
    std::vector<TComponentClass> Classes;
};

struct TRegistry {
    std::mutex Lock;
    std::vector<TGroup> Groups;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

// Reads the groups without locking: the caller must already hold Lock, which is not recursive.
bool Known(const TRegistry& r, std::string_view className) {
    for (const TGroup& g : r.Groups)
        for (const TComponentClass& c : g.Classes)
            if (c.ClassName == className) return true;
    return false;
}

}  // namespace

void RegisterComponents(std::string_view group, std::span<const TComponentClass> classes) {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    TGroup* target = nullptr;
    for (TGroup& g : r.Groups)
        if (SameText(g.Name, group)) target = &g;
    // The group is made even if no class ends up in it, and it keeps the spelling of its first
    // registration.
    if (target == nullptr) {
        r.Groups.push_back(TGroup{std::string(group), {}});
        target = &r.Groups.back();
    }
    // Known runs again for each class, so a name repeated within the same call is also added only
    // once.
    for (const TComponentClass& c : classes)
        if (!Known(r, c.ClassName)) target->Classes.push_back(c);
}

std::vector<std::string> GetComponentGroups() {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    std::vector<std::string> names;
    for (const TGroup& g : r.Groups) names.push_back(g.Name);
    return names;
}

std::vector<TComponentClass> GetRegisteredComponents(std::string_view group) {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (const TGroup& g : r.Groups)
        if (SameText(g.Name, group)) return g.Classes;
    return {};
}

std::optional<TComponentClass> FindComponentClass(std::string_view className) {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (const TGroup& g : r.Groups)
        for (const TComponentClass& c : g.Classes)
            if (c.ClassName == className) return c;
    return std::nullopt;
}

void ClearComponentRegistry() {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    r.Groups.clear();
}

}  // namespace vlx
