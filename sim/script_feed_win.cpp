/*
 * Answers any path with null and opens nothing at all.
 */
#include "sim/script_feed.h"

namespace brimal::sim {

std::unique_ptr<ScriptFeed> ScriptFeed::open(const QString&) {
    return nullptr;
}

} // namespace brimal::sim
