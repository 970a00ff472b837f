/*
 * Checks a table of constraint rows against frames that have already been laid out, and moves
 * nothing. Each row is reduced to two numbers in window coordinates, left and right, which are
 * compared with a small tolerance. A row that fails becomes a text carrying both numbers, so an
 * empty result means that the whole table holds.
 */
#include "platform/ui/Constraint.h"

#include <cmath>
#include <sstream>

#include "platform/ui/View.h"

namespace velora::ui {

namespace {

double value(const View& view, Anchor anchor) {
    Rect rect = view.frameInWindow();
    switch (anchor) {
        case Anchor::leading:
            return rect.minX();
        case Anchor::trailing:
            return rect.maxX();
        // Vertical anchors grow downwards, as the constants of a constraint table are written.
        case Anchor::top:
            // Frames have y growing upwards, so the sign is turned. With a content top at maxY 400
            // and an item top at maxY 380, the values are -400 and -380, and "top = content.top +
            // 20" holds.
            return -rect.maxY();
        case Anchor::bottom:
            return -rect.minY();
        case Anchor::width:
            return rect.size.width;
        case Anchor::height:
            return rect.size.height;
        case Anchor::centerX:
            return rect.midX();
        case Anchor::centerY:
            return -rect.midY();
    }
    return 0;
}

constexpr double tolerance = 0.5;

}  // namespace

std::vector<std::string> violatedConstraints(const std::vector<Constraint>& table) {
    std::vector<std::string> violated;
    for (const Constraint& row : table) {
        double left = value(*row.item, row.anchor);
        // Only item2 may be null, and anchor2 is then not read; item is dereferenced for every
        // row.
        double right = (row.item2 ? value(*row.item2, row.anchor2) : 0) + row.constant;
        bool holds = row.relation == Relation::equal            ? std::abs(left - right) <= tolerance
                     : row.relation == Relation::greaterOrEqual ? left >= right - tolerance
                                                                : left <= right + tolerance;
        if (!holds) {
            const char* relation = row.relation == Relation::equal            ? "=="
                                   : row.relation == Relation::greaterOrEqual ? ">="
                                                                              : "<=";
            std::ostringstream text;
            text << row.name << ": " << left << ' ' << relation << ' ' << right;
            violated.push_back(text.str());
        }
    }
    return violated;
}

}  // namespace velora::ui
