#include "platform/statusitem/SymbolicIconFolder.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/statusitem/IconRaster.h"

namespace velora::statusitem {

namespace {

struct Vec {
    double x = 0;
    double y = 0;
};
Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y};
}
Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y};
}
Vec operator*(Vec a, double k) {
    return {a.x * k, a.y * k};
}
double length(Vec a) {
    return std::hypot(a.x, a.y);
}
Vec unit(Vec a) {
    const double l = length(a);
    return l > 0 ? a * (1 / l) : Vec{};
}
Vec perpendicular(Vec a) {
    return {-a.y, a.x};
}

std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// cairo's default: a join longer than ten half widths is bevelled.
constexpr double miterLimit = 10;

class Shapes {
public:
    // `paint` opens the shapes' attributes: a class, and a style that sets the fill.
    Shapes(std::string paint, double opacity) : paint_(std::move(paint)), opacity_(opacity) {}

    void polygon(const std::vector<Vec>& points) {
        std::string d;
        for (const Vec& p : points) d += (d.empty() ? "M" : " L") + number(p.x) + " " + number(p.y);
        out_ += "  <path " + style() + "\" d=\"" + d + " Z\"/>\n";
    }
    void disc(Vec centre, double radius) {
        out_ += "  <circle " + style() + "\" cx=\"" + number(centre.x) + "\" cy=\"" + number(centre.y) + "\" r=\"" +
                number(radius) + "\"/>\n";
    }

    // A stroke is the union of its segments' rectangles, its joins and its caps.
    void stroke(const std::vector<Vec>& points, bool closed, double width, LineJoin join, LineCap cap) {
        const double half = width / 2;
        const std::size_t count = points.size();
        const std::size_t segments = closed ? count : count - 1;
        for (std::size_t i = 0; i < segments; ++i) {
            const Vec a = points[i];
            const Vec b = points[(i + 1) % count];
            const Vec n = perpendicular(unit(b - a)) * half;
            polygon({a + n, b + n, b - n, a - n});
        }
        for (std::size_t i = closed ? 0 : 1; i < (closed ? count : count - 1); ++i) {
            const Vec at = points[i];
            if (join == LineJoin::round) {
                disc(at, half);
                continue;
            }
            const Vec in = unit(at - points[(i + count - 1) % count]);
            const Vec out = unit(points[(i + 1) % count] - at);
            const double turn = in.x * out.y - in.y * out.x;
            if (std::abs(turn) < 1e-9) continue;
            // The gap opens on the outer side of the turn.
            const double side = turn > 0 ? -1 : 1;
            const Vec o1 = perpendicular(in) * side;
            const Vec o2 = perpendicular(out) * side;
            const Vec m = o1 + o2;
            const double m2 = m.x * m.x + m.y * m.y;
            if (m2 > 0 && 2 / std::sqrt(m2) <= miterLimit) {
                polygon({at, at + o1 * half, at + m * (2 * half / m2), at + o2 * half});
            } else {
                polygon({at, at + o1 * half, at + o2 * half});
            }
        }
        if (!closed && cap == LineCap::round) {
            disc(points.front(), half);
            disc(points.back(), half);
        }
    }

    std::string take() { return std::move(out_); }

private:
    std::string style() const { return opacity_ < 1 ? paint_ + ";fill-opacity:" + number(opacity_) : paint_; }

    std::string paint_;
    double opacity_;
    std::string out_;
};

std::string hex(std::uint64_t value) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

constexpr std::string_view folderPrefix = "velora-status-icons-";

// Folders of earlier runs that ended without removing theirs (killed, or ended without unwinding):
// named after their process, they go once it is gone.
void removeFoldersOfEndedRuns(const std::string& runtime) {
    GDir* dir = g_dir_open(runtime.c_str(), 0, nullptr);
    if (!dir) return;
    while (const gchar* entry = g_dir_read_name(dir)) {
        const std::string_view name(entry);
        if (!name.starts_with(folderPrefix)) continue;
        const std::string pid(
            name.substr(folderPrefix.size(), name.find('-', folderPrefix.size()) - folderPrefix.size()));
        char* end = nullptr;
        const long number = std::strtol(pid.c_str(), &end, 10);
        if (pid.empty() || *end != '\0' || number <= 0 || kill(static_cast<pid_t>(number), 0) == 0 || errno != ESRCH) {
            continue;
        }
        const std::string folder = runtime + "/" + entry;
        if (GDir* icons = g_dir_open(folder.c_str(), 0, nullptr)) {
            while (const gchar* icon = g_dir_read_name(icons)) {
                if (std::string_view(icon).ends_with(".svg")) g_remove((folder + "/" + icon).c_str());
            }
            g_dir_close(icons);
        }
        g_rmdir(folder.c_str());
    }
    g_dir_close(dir);
}

}  // namespace

namespace {

std::string hexColor(const Rgba& color) {
    char buffer[8];
    auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", byte(color.r), byte(color.g), byte(color.b));
    return buffer;
}

// The image's shapes and their outlines in SVG's space: y down from the top left of a square of
// `side`, the image centred in it.
struct Layout {
    double side = 0;
    Vec offset;
    double sx = 1;
    double sy = 1;
    double height = 0;

    explicit Layout(const Image& image)
        : side(std::max(image.width, image.height)),
          offset{(side - image.width) / 2, (side - image.height) / 2},
          sx(image.scaleX),
          sy(image.scaleY),
          height(image.height) {}

    std::vector<Vec> points(const DrawCommand& command) const {
        std::vector<Vec> out;
        for (const Point& p : command.points) out.push_back(offset + Vec{p.x * sx, height - p.y * sy});
        return out;
    }
    double width(const DrawCommand& command) const {
        return command.kind == DrawCommand::Kind::fill ? 0 : command.lineWidth * (sx + sy) / 2;
    }
};

// An outline as a polyline's stroke: GTK colours the fills of paths, circles and rectangles only,
// so it leaves this one as it is.
std::string outlineOf(const Layout& layout, const DrawCommand& command, double outline, const std::string& attributes) {
    const std::vector<Vec> points = layout.points(command);
    std::string list;
    for (const Vec& p : points) list += (list.empty() ? "" : " ") + number(p.x) + "," + number(p.y);
    if (command.closed || command.kind == DrawCommand::Kind::fill) {
        list += " " + number(points.front().x) + "," + number(points.front().y);
    }
    return "  <polyline " + attributes + "fill:none;stroke-width:" + number(layout.width(command) + 2 * outline) +
           ";stroke-linejoin:round;stroke-linecap:round\" points=\"" + list + "\"/>\n";
}

std::string silhouetteOf(const Layout& layout, const DrawCommand& command) {
    std::string list;
    for (const Vec& p : layout.points(command)) list += (list.empty() ? "" : " ") + number(p.x) + "," + number(p.y);
    return "  <polyline class=\"ColorScheme-Background\" style=\"fill:currentColor;stroke:none\" points=\"" + list +
           "\"/>\n";
}

std::string shapesOf(const Layout& layout, const DrawCommand& command, const std::string& paint) {
    const std::vector<Vec> points = layout.points(command);
    Shapes shapes(paint, command.color.a);
    if (command.kind == DrawCommand::Kind::fill) {
        shapes.polygon(points);
    } else if (points.size() > 1) {
        shapes.stroke(points, command.closed, layout.width(command), command.join, command.cap);
    }
    return shapes.take();
}

std::string document(const Layout& layout, const std::string& body) {
    const std::string size = number(layout.side);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
           size + " " + size + "\">\n" + body + "</svg>\n";
}

}  // namespace

std::string symbolicSvg(const Image& image, double outline) {
    const Layout layout(image);
    std::string under;
    std::string body;
    for (const DrawCommand& command : image.commands) {
        if (command.points.empty()) continue;
        if (outline > 0) {
            under +=
                outlineOf(layout, command, outline, "class=\"ColorScheme-Background\" style=\"stroke:currentColor;");
            // A closed shape's inside too: uncoloured, the glyph is white lines on a dark shape of
            // its own, where an outline round each line alone reads as a second glyph round the
            // first on a light panel. A polyline, which GTK leaves as it is (a polygon it colours).
            if (command.closed) under += silhouetteOf(layout, command);
        }
        body += shapesOf(layout, command, "class=\"ColorScheme-Text\" style=\"fill:currentColor");
    }
    const std::string size = number(layout.side);
    // The colours a host that colours nothing shows: a white glyph outlined in black reads on any
    // panel, and on the dark panels most desktops ship the outline is all but unseen. A host that
    // fills the glyph with its own text colour needs no outline: GTK fills the mask's rectangle
    // with that colour too, so the outline shows as much as that colour is light, and not at all
    // behind the dark text of a light panel, where a black outline would swallow the glyph. The
    // filter makes that all or nothing: the rectangle white where its colour is light, else black.
    // Both stand in <defs>: a renderer that knows neither (KDE's) then draws the outline unmasked, in
    // the panel's own background colour, instead of the mask's rectangle as a square behind the glyph.
    std::string outlined;
    if (!under.empty()) {
        outlined =
            "  <defs>\n"
            "  <filter id=\"light-or-not\" x=\"0\" y=\"0\" width=\"1\" height=\"1\">\n"
            "    <feComponentTransfer>\n"
            "      <feFuncR type=\"discrete\" tableValues=\"0 1\"/>\n"
            "      <feFuncG type=\"discrete\" tableValues=\"0 1\"/>\n"
            "      <feFuncB type=\"discrete\" tableValues=\"0 1\"/>\n"
            "    </feComponentTransfer>\n"
            "  </filter>\n"
            "  <mask id=\"outline-shown\" maskUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"" +
            size + "\" height=\"" + size + "\">\n    <rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size +
            "\" style=\"fill:#ffffff\" filter=\"url(#light-or-not)\"/>\n  </mask>\n  </defs>\n  <g "
            "mask=\"url(#outline-shown)\">\n" +
            under + "  </g>\n";
    }
    return document(layout,
                    "  <style id=\"current-color-scheme\" type=\"text/css\">.ColorScheme-Text { color:#ffffff; } "
                    ".ColorScheme-Background { color:#000000; }</style>\n" +
                        outlined + body);
}

std::string coloredSvg(const Image& image, double outline) {
    const Layout layout(image);
    std::string glyph;
    std::string marks;
    std::vector<const DrawCommand*> commands;
    for (const DrawCommand& command : image.commands) {
        if (!command.points.empty()) commands.push_back(&command);
    }
    if (outline > 0 && !commands.empty()) {
        const std::string stroke = "style=\"stroke:" + hexColor(outlineColor(commands.front()->color)) + ";";
        for (const DrawCommand* command : commands) glyph += outlineOf(layout, *command, outline, stroke);
    }
    // As the pixmap draws it: the glyph's own shapes, then over them each run of shapes in another
    // colour, a mark, sharp-edged in a ring of the colour that stands out from it. The ring is a
    // stroke round each of the mark's shapes, a pixel and a half wide at the smallest size hosts
    // draw: it reaches every pixel that touches the mark, at its corners too, at every size.
    const double ring = 1.5 * layout.side / pixmapSizes.front();
    for (std::size_t begin = 0; begin < commands.size();) {
        std::size_t end = begin + 1;
        const Rgba color = commands[begin]->color;
        while (end < commands.size() && commands[end]->color == color) ++end;
        const bool mark = color != commands.front()->color;
        if (mark && outline > 0) {
            const std::string around = hexColor(outlineColor(color));
            for (std::size_t i = begin; i < end; ++i) {
                marks += shapesOf(layout, *commands[i],
                                  "shape-rendering=\"crispEdges\" style=\"fill:" + around + ";stroke:" + around +
                                      ";stroke-width:" + number(2 * ring) + ";stroke-linejoin:round");
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            (mark ? marks : glyph) +=
                shapesOf(layout, *commands[i],
                         (mark ? "shape-rendering=\"crispEdges\" style=\"fill:" : "style=\"fill:") + hexColor(color));
        }
        begin = end;
    }
    return document(layout, glyph + marks);
}

SymbolicIconFolder::~SymbolicIconFolder() {
    if (path_.empty()) return;
    for (const std::string& name : written_) g_remove((path_ + "/" + name + ".svg").c_str());
    g_rmdir(path_.c_str());
}

std::string SymbolicIconFolder::iconName(const Image& image, double outline, std::string& error) {
    const std::string svg = image.isTemplate ? symbolicSvg(image, outline) : coloredSvg(image, outline);
    const std::string name = "velora-status-" + hex(fnv1a(svg)) + (image.isTemplate ? "-symbolic" : "");
    if (written_.contains(name)) return name;
    if (path_.empty()) {
        const std::string runtime = g_get_user_runtime_dir();
        removeFoldersOfEndedRuns(runtime);
        std::string pattern = runtime + "/" + std::string(folderPrefix) + std::to_string(getpid()) + "-XXXXXX";
        if (!g_mkdtemp_full(pattern.data(), 0700)) {
            error = "cannot make a folder for the status icon under " + runtime + ": " + g_strerror(errno);
            return {};
        }
        path_ = pattern;
    }
    GError* failure = nullptr;
    if (!g_file_set_contents((path_ + "/" + name + ".svg").c_str(), svg.data(), static_cast<gssize>(svg.size()),
                             &failure)) {
        error = "cannot write the status icon in " + path_ + ": " + failure->message;
        g_error_free(failure);
        return {};
    }
    written_.insert(name);
    return name;
}

}  // namespace velora::statusitem
