#pragma once

#include "platform/ui/Geometry.h"

namespace velora::ui {

// Which part of a document a scrolling view shows: the document's size, the size of the part shown
// and how far that part lies from the document's top-left corner, always inside the document. A
// window's content and a scroll view's document view scroll by it alike. Rectangles are in the
// document's coordinates (origin at its lower-left corner).
class ScrollPosition {
public:
    Size documentSize() const { return document_; }
    Size shownSize() const { return shown_; }
    // From the document's top-left corner to the part shown.
    Size offset() const { return offset_; }
    // Whether the document is larger than the part shown (a part shown larger than the document
    // shows all of it, and nothing scrolls).
    bool scrolls() const { return shown_.width < document_.width || shown_.height < document_.height; }
    Rect visibleRect() const;

    // New sizes: the part shown keeps its place from the top-left corner, as far as they allow, so
    // what sits there stays in sight while the document grows or shrinks below or beside it.
    void resize(Size document, Size shown);
    // Back to the top-left corner.
    void reset() { offset_ = {}; }
    // Each returns whether the part shown moved.
    bool setOffset(Size offset);
    // The lower-left corner of the part shown goes to `origin`.
    bool scrollTo(Point origin);
    // As little as brings `target` into sight; its top-left part first when it is larger.
    bool scrollToVisible(const Rect& target);

private:
    void clamp();

    Size document_;
    Size shown_;
    Size offset_;
};

}  // namespace velora::ui
