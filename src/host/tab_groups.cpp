/*
 * Edits the group map so that every member's entry holds the same ordered list: detach rewrites
 * the old group without the label, attach detaches first and then inserts into the target's list,
 * and forget detaches and then erases the label's own entry.
 */
#include "host/tab_groups.h"

#include <algorithm>

namespace tab_groups {

Labels members(const Groups& groups, std::string_view label) {
  auto found = groups.find(std::string(label));
  if (found != groups.end()) return found->second;
  return Labels{std::string(label)};
}

void assign(Groups& groups, const Labels& list) {
  for (const std::string& label : list) groups.insert_or_assign(label, list);
}

Labels detach(Groups& groups, std::string_view label) {
  Labels rest = members(groups, label);
  std::erase(rest, label);
  assign(groups, rest);
  // Gives the label an entry of its own even when it had none before.
  assign(groups, Labels{std::string(label)});
  return rest;
}

void attach(Groups& groups, std::string_view label, std::string_view target,
            const std::optional<std::string>& anchor) {
  if (label == target) return;
  (void)detach(groups, label);
  Labels list = members(groups, target);
  auto at = list.end();
  if (anchor) at = std::find(list.begin(), list.end(), *anchor);
  list.insert(at, std::string(label));
  assign(groups, list);
}

Labels forget(Groups& groups, std::string_view label) {
  Labels rest = detach(groups, label);
  groups.erase(std::string(label));
  return rest;
}

}  // namespace tab_groups
