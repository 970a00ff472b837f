#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/View.h"

namespace velora::ui {

enum class Orientation { horizontal, vertical };
enum class StackAlignment { leading, centerX, firstBaseline };

// Arranges its subviews in a row or a column. Each arranged view takes its `stackSizing` (else its
// fitting size); views that grow share the free length; hidden views take no space.
class StackView : public View {
public:
    static std::shared_ptr<StackView> make(Orientation orientation, std::vector<std::shared_ptr<View>> views = {});

    Orientation orientation() const { return orientation_; }
    StackAlignment alignment() const { return alignment_; }
    void setAlignment(StackAlignment alignment);
    double spacing() const { return spacing_; }
    void setSpacing(double spacing);
    EdgeInsets edgeInsets() const { return edgeInsets_; }
    void setEdgeInsets(EdgeInsets insets);

    void addArrangedSubview(std::shared_ptr<View> view) { addSubview(std::move(view)); }

    void layoutSubtreeIfNeeded() override;
    // The size the arranged views need (`width` given: the height at that width); back-ends
    // answer a stack's fitting size with it.
    Size arrangedSize(std::optional<double> width) const;

private:
    explicit StackView(Orientation orientation) : orientation_(orientation) {}

    Orientation orientation_;
    StackAlignment alignment_ = StackAlignment::leading;
    double spacing_ = 8;
    EdgeInsets edgeInsets_;
};

}  // namespace velora::ui
