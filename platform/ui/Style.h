#pragma once

namespace velora::ui {

enum class FontKind { system, boldSystem, monospacedSystem, titleBar };
enum class FontWeight { regular, medium, bold };

struct Font {
    FontKind kind = FontKind::system;
    double size = 13;
    FontWeight weight = FontWeight::regular;
    bool operator==(const Font&) const = default;

    static Font system(double size, FontWeight weight = FontWeight::regular) {
        return {FontKind::system, size, weight};
    }
    static Font monospaced(double size, FontWeight weight = FontWeight::regular) {
        return {FontKind::monospacedSystem, size, weight};
    }
};

// AppKit's sign convention: the descender is negative.
struct FontMetrics {
    double ascender = 0;
    double descender = 0;
    double leading = 0;
    bool operator==(const FontMetrics&) const = default;
};

// Colours by role, resolved by the back-end from the theme (and again when the appearance changes).
enum class ColorRole {
    label,
    secondaryLabel,
    tertiaryLabel,
    separator,
    link,
    systemRed,
    systemGreen,
    systemOrange,
    clear
};

struct Color {
    ColorRole role = ColorRole::label;
    double alpha = 1;
    bool operator==(const Color&) const = default;
};

}  // namespace velora::ui
