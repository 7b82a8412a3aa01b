#include "host/native_tabs.h"

#include <algorithm>

#include "host/native_tabs_portable.h"

namespace native_tabs {

namespace {

// The page's tab id in a tab's metadata, when it holds one.
const std::string* tab_id_of(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return nullptr;
  auto found = metadata.find("tab");
  if (found == metadata.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

void Tabs::select(std::string_view window, const std::string& id) {
  for (const std::string& member : tab_groups::members(groups, window)) {
    selected.insert_or_assign(member, id);
  }
}

void Tabs::append(std::string_view anchor, std::string_view added, nlohmann::json tab_metadata) {
  const std::string id = tab_metadata.at("tab").get<std::string>();
  tab_groups::Labels list = tab_groups::members(groups, anchor);
  if (std::find(list.begin(), list.end(), added) == list.end()) list.emplace_back(added);
  metadata.insert_or_assign(std::string(added), std::move(tab_metadata));
  tab_groups::assign(groups, list);
  select(added, id);
}

void Tabs::remove(std::string_view label) {
  const tab_groups::Labels before = tab_groups::members(groups, label);
  auto at = std::find(before.begin(), before.end(), label);
  const std::size_t position = at == before.end() ? 0 : at - before.begin();
  const std::string key(label);

  std::string was_selected = kHome;
  if (auto found = selected.find(key); found != selected.end()) was_selected = found->second;

  std::optional<nlohmann::json> removed;
  if (auto found = metadata.find(key); found != metadata.end()) {
    removed = std::move(found->second);
    metadata.erase(found);
  }
  const tab_groups::Labels rest = tab_groups::forget(groups, label);
  selected.erase(key);

  if (!removed || rest.empty()) return;
  const std::string* removed_id = tab_id_of(*removed);
  if (removed_id == nullptr || *removed_id != was_selected) return;
  // The removed tab was its group's selected one: the tab that took its place, or the new last.
  const std::string& neighbour = rest[std::min(rest.size() - 1, position)];
  std::string id = kHome;
  if (auto found = metadata.find(neighbour); found != metadata.end()) {
    if (const std::string* neighbour_id = tab_id_of(found->second)) id = *neighbour_id;
  }
  select(neighbour, id);
}

nlohmann::ordered_json model_state(const Tabs& tabs, std::string_view window) {
  nlohmann::ordered_json model = nlohmann::ordered_json::object();
  auto selected = tabs.selected.find(std::string(window));
  model["activeId"] = selected == tabs.selected.end() ? std::string(kHome) : selected->second;
  model["revision"] = tabs.revision;
  nlohmann::ordered_json strip = nlohmann::ordered_json::array();
  for (const std::string& member : tab_groups::members(tabs.groups, window)) {
    auto found = tabs.metadata.find(member);
    if (found == tabs.metadata.end()) continue;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["document"] = found->second;
    entry["window"] = member;
    strip.push_back(std::move(entry));
  }
  model["tabs"] = std::move(strip);
  return model;
}

void publish(NativeTabs& tabs, wv::EventSink& events) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> models;
  {
    auto held = tabs.lock();
    if (!held) return;
    Tabs& model = **held;
    ++model.revision;
    for (const auto& [label, group] : model.groups)
      models.emplace_back(label, model_state(model, label));
  }
  // The lock is released before any emission: the delivery is the event loop's business.
  for (const auto& [label, model] : models) (void)events.emit_to(label, kNativeTabsEvent, model);
}

std::optional<std::string> window_for_tab(NativeTabs& tabs, std::string_view tab_id) {
  auto held = tabs.read();
  if (!held) return std::nullopt;
  for (const auto& [label, metadata] : (*held)->metadata) {
    const std::string* id = tab_id_of(metadata);
    if (id != nullptr && *id == tab_id) return label;
  }
  return std::nullopt;
}

void destroyed(const std::shared_ptr<portable::Host>& host, std::string_view label) {
  // The group goes first, so the removal below finds the window alone and selects no neighbour:
  // which window of the group to show next is the background reselection's decision.
  portable::forget(host, label);
  if (auto held = host->tabs().lock()) (*held)->remove(label);
  publish(host->tabs(), host->events());
}

void publish(const wv::App& app) {
  publish(app.state<NativeTabs>(), app.events());
}

std::optional<std::string> window_for_tab(const wv::App& app, std::string_view tab_id) {
  return window_for_tab(app.state<NativeTabs>(), tab_id);
}

void destroyed(const wv::App& app, std::string_view label) {
  destroyed(portable::app_host(app), label);
}

}  // namespace native_tabs
