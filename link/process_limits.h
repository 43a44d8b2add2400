#pragma once

namespace brimal::link {

// Raises this process's limit of open descriptors to the most the system
// allows it: a program that holds one connection per module needs more than
// the usual 1024. False when the limit could not be raised.
bool raiseOpenFileLimit();

} // namespace brimal::link
