#pragma once
// Tab groups: which document windows are tabs of one tab strip, and in which order. A plain value
// without a lock of its own; it lives inside the native tab model, whose lock its callers hold.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tab_groups {

using Labels = std::vector<std::string>;
// Every member of a group has an entry holding the same list, which holds the member itself. A
// label without an entry is a group of one.
using Groups = std::map<std::string, Labels>;

// A copy of the label's group, or the label alone when it has no entry.
[[nodiscard]] Labels members(const Groups& groups, std::string_view label);
// Stores `list` as the group of every label in it; an empty list changes nothing.
void assign(Groups& groups, const Labels& list);
// Takes the label out of its group into a group of its own; answers the remaining members.
Labels detach(Groups& groups, std::string_view label);
// Moves the label into the target's group, immediately before `anchor` when that is a member of
// the group, otherwise at the end. A label attached to itself stays where it is.
void attach(Groups& groups, std::string_view label, std::string_view target,
            const std::optional<std::string>& anchor);
// Takes the label out of its group and drops its entry; answers the remaining members.
Labels forget(Groups& groups, std::string_view label);

}  // namespace tab_groups
