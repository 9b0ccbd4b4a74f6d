/*
 * Routes the page's four setlist message types to the context's callbacks. The handlers hold the
 * context by reference, so it must outlive them, with its callbacks set before messages arrive.
 */
#include "controller/automation/SetlistRequests.h"

namespace tonewell {

using nlohmann::json;

bool RegisterSetlistRequests(MessageHandlerRegistry& registry, SetlistRequestContext& context) {
    SetlistRequestContext& c = context;
    return registry.RegisterAll({
        {"getSetlists", [&c](const json&) { c.sendSetlists(); }},
        {"setSetlists", [&c](const json& m) { c.setSetlists(m); }},
        {"setSetlistCursor", [&c](const json& m) { c.setCursor(m); }},
        {"selectSetlist", [&c](const json& m) { c.selectSetlist(m); }},
    });
}

} // namespace tonewell
