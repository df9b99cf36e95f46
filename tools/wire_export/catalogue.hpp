#pragma once
// The exported types of the shell, collected for the binding generator.

#include "wire/meta.hpp"

namespace tools {

// Registers every type that crosses the IPC boundary. Each owner adds its exported types here (one
// `types.reference<T>()` line per type, with its header included in catalogue.cpp) until the IPC layer
// collects them from its command signatures.
void register_exported_types(wire::meta::Collection& types);

}  // namespace tools
