#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velora::ui {

class View;
class Window;

enum class Anchor { leading, trailing, top, bottom, width, height, centerX, centerY };
enum class Relation { equal, greaterOrEqual, lessOrEqual };

// One row of a window's constraint table: item.anchor relation item2.anchor2 + constant, or, with
// no second item, item.anchor relation constant. A window's layout function computes its frames;
// the same table, kept as data, checks them. As in Auto Layout, a positive constant on a vertical
// anchor goes down: "top = content.top + 20" is 20 points below the content's top.
struct Constraint {
    std::shared_ptr<View> item;
    Anchor anchor;
    Relation relation;
    std::shared_ptr<View> item2;
    Anchor anchor2 = Anchor::leading;
    double constant = 0;
    // Shown when the constraint does not hold.
    std::string name;
};

// The rows whose relation does not hold for the views' current frames (in window coordinates,
// within half a point), as "name: left relation right" texts.
std::vector<std::string> violatedConstraints(const std::vector<Constraint>& table);

}  // namespace velora::ui
