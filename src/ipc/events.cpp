#include "ipc/events.hpp"

namespace ipc {

void EventList::add_entry(TypedEvent e) {
  for (const auto& existing : events_)
    if (existing.name == e.name)
      base::panic("Another event with name " + e.name + " is already registered!");
  events_.push_back(std::move(e));
}

std::vector<EventEntry> typed_event_entries(SignatureTypes& types, const EventList& list) {
  std::vector<EventEntry> out;
  out.reserve(list.events().size());
  for (const auto& e : list.events())
    out.push_back(EventEntry{e.name, e.describe(types)});
  return out;
}

void mount_events(const framework::AppHandle& app, const EventList& list) {
  app.states().manage_with<EventRegistry>();
  auto registry = app.try_state<EventRegistry>();
  if (!registry)
    base::panic("the event registry could not be placed among the managed states");
  auto guard = registry->entries.write();
  if (!guard)
    base::panic("the event registry could not be locked");
  for (const auto& e : list.events())
    (*guard)->emplace(e.type, std::nullopt);
}

namespace detail {

bool check_registered(const framework::AppHandle& app, std::type_index type, std::string_view name) {
  auto registry = app.try_state<EventRegistry>();
  // The exit clears the managed states while tasks run on: what they announce afterwards is dropped,
  // as every event after the end is.
  if (!registry && app.loop_ended())
    return false;
  if (!registry)
    base::panic(
        "the event registry is not among the managed states: the typed events were never mounted (call "
        "ipc::mount_events from the setup hook)");
  auto guard = registry->entries.read();
  if (!guard)
    base::panic("the event registry could not be read");
  if (!(*guard)->contains(type))
    base::panic("Event " + std::string(name) + " not found in registry!");
  return true;
}

bool valid_event_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace detail

}  // namespace ipc
