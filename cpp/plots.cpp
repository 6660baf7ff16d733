// Response curves and modal bar charts saved as PNG, drawn with matplotlib (the `plot` extra).
//
// matplotlib is imported when a chart is drawn, not when the module loads, so the module loads
// without the extra and a chart asked for without it names the extra to install. Figures are
// drawn on their own Agg canvas, never through pyplot: no window, no global figure registry, and
// the caller's backend stays as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/exit.hpp"
#include "core/interop.hpp"
#include "core/paths.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The axis of a sweep's sound pressure level, named as the exported field is.
constexpr const char* kSweepLevelLabel =
    "sound pressure level (RMS of amplitude) [dB re 20 \u00b5Pa]";

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

const py::object& np() { return VANTLE_CACHED(py::object(py::module_::import("numpy"))); }

// A new figure on an Agg canvas; ImportError naming the extra when matplotlib is missing.
py::object new_figure(py::object size) {
    py::object figure_module, agg_module;
    try {
        figure_module = py::module_::import("matplotlib.figure");
        agg_module = py::module_::import("matplotlib.backends.backend_agg");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ImportError)) throw;
        py::raise_from(err, PyExc_ImportError,
                       "vantle.plots draws with matplotlib, which the 'plot' extra installs: "
                       "pip install 'vantle[plot]'");
        throw py::error_already_set();
    }
    py::object figure = figure_module.attr("Figure")(py::arg("figsize") = size,
                                                     py::arg("layout") = "constrained");
    agg_module.attr("FigureCanvasAgg")(figure);
    return figure;
}

// PNG through a temporary file in the same folder, so a failed save leaves no broken image. A
// link is followed and its target replaced; a FIFO, a socket, a device or a folder at the path
// is refused, not replaced.
void save_png(py::handle figure, py::object path) {
    path = core::replacement_target(path, "a chart is saved to a regular file or a new one");
    // The folders of what is written, a link's target included, are made as needed.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object temporary =
        path.attr("with_name")(py::str(".") + path.attr("name") + py::str(".part"));
    try {
        figure.attr("savefig")(temporary, py::arg("format") = "png", py::arg("dpi") = 150);
        core::global("os").attr("replace")(temporary, path);
    } catch (...) {
        temporary.attr("unlink")(py::arg("missing_ok") = true);
        throw;
    }
}

// A flat level (a matched duct) is drawn as flat: the axis spans at least 2 dB, where matplotlib
// would stretch round-off over the whole height.
void keep_level_span(py::handle ax, py::handle level) {
    const py::object& numpy = np();
    py::object finite = level[numpy.attr("isfinite")(level)];
    if (py::len(finite) == 0) return;
    double low = numpy.attr("min")(finite).cast<double>();
    double high = numpy.attr("max")(finite).cast<double>();
    if (high - low >= 2.0) return;
    double middle = 0.5 * (low + high);
    ax.attr("set_ylim")(middle - 1.0, middle + 1.0);
}

// A label's ways of being written, from one line to one line per part: it breaks before its
// parenthesised and bracketed parts ("sound pressure level", "(RMS of amplitude)", "[dB re 20
// µPa]"), first before the last one only, then before each.
std::vector<std::string> label_layouts(const std::string& label) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 1; i < label.size(); ++i)
        if (label[i - 1] == ' ' && (label[i] == '(' || label[i] == '[')) {
            parts.push_back(label.substr(start, i - 1 - start));
            start = i;
        }
    parts.push_back(label.substr(start));
    std::vector<std::string> layouts{label};
    if (parts.size() < 2) return layouts;
    std::string head = parts[0], each = parts[0];
    for (size_t i = 1; i + 1 < parts.size(); ++i) head += " " + parts[i], each += "\n" + parts[i];
    layouts.push_back(head + "\n" + parts.back());
    if (parts.size() > 2) layouts.push_back(each + "\n" + parts.back());
    return layouts;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// Characters as Python counts them (code points), which is what textwrap's width counts.
size_t characters(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

size_t longest(const std::vector<std::string>& texts) {
    size_t most = 0;
    for (const std::string& text : texts) most = std::max(most, characters(text));
    return most;
}

// The spaces that do not break a line become `held`: those of mathematics ("$...$", drawn as such
// when a line's unescaped dollars pair up), which would no longer parse, and those of a
// parenthesised or bracketed part ("(RMS of amplitude)", "[dB re 20 µPa]") that fits in `width`
// characters, which reads as one unit.
void hold_spaces(std::string& line, size_t width, char held) {
    std::vector<size_t> dollars;
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '$' && (i == 0 || line[i - 1] != '\\')) dollars.push_back(i);
    if (dollars.size() % 2 == 0)
        for (size_t k = 0; k < dollars.size(); k += 2)
            std::replace(line.begin() + dollars[k], line.begin() + dollars[k + 1], ' ', held);
    for (size_t open = 0; (open = line.find_first_of("([", open)) != std::string::npos;) {
        size_t close = line.find(line[open] == '(' ? ')' : ']', open);
        if (close == std::string::npos) return;
        if (characters(line.substr(open, close + 1 - open)) <= width)
            std::replace(line.begin() + open, line.begin() + close, ' ', held);
        open = close + 1;
    }
}

// Lines of at most `width` characters, broken at spaces only: a longer word keeps a line of its
// own (and is drawn smaller); hyphens, mathematics and short parenthesised parts are not broken.
std::vector<std::string> wrap(const std::vector<std::string>& paragraphs, size_t width) {
    constexpr char kHeld = '\x1f';
    const py::object& textwrap = VANTLE_CACHED(py::object(py::module_::import("textwrap")));
    std::vector<std::string> lines;
    for (std::string paragraph : paragraphs) {
        hold_spaces(paragraph, width, kHeld);
        py::list wrapped = textwrap.attr("wrap")(paragraph, width,
                                                 py::arg("break_long_words") = false,
                                                 py::arg("break_on_hyphens") = false);
        if (wrapped.empty()) lines.emplace_back();
        for (py::handle line : wrapped) {
            lines.push_back(text(line));
            std::replace(lines.back().begin(), lines.back().end(), kHeld, ' ');
        }
    }
    return lines;
}

// The longest run of characters without a space a line may break at.
size_t longest_word(const std::vector<std::string>& paragraphs) {
    size_t most = 0;
    for (std::string paragraph : paragraphs) {
        hold_spaces(paragraph, 0, '\x1f');
        for (size_t start = 0, end; start <= paragraph.size(); start = end + 1) {
            end = std::min(paragraph.find(' ', start), paragraph.size());
            most = std::max(most, characters(paragraph.substr(start, end - start)));
        }
    }
    return most;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out = lines.empty() ? "" : lines[0];
    for (size_t i = 1; i < lines.size(); ++i) out += "\n" + lines[i];
    return out;
}

// A text of a chart that is fitted to the room it has: a figure's title spans the figure's width,
// a panel's title or x label the width centred on its panel, a y label its panel's height. Across
// that, a text takes at most a fifth of the figure, so the panels keep their room.
struct Fitted {
    py::object text;                   // the matplotlib Text
    py::object panel;                  // its Axes, None for the figure's title
    bool upright;                      // a y label: its length is its height
    std::vector<std::string> layouts;  // tried in turn before it is wrapped at its spaces
    size_t used = 0;
};

constexpr double kAcross = 0.2;  // of the figure, the most a text may take across its lines
constexpr double kMargin = 0.97;

struct Span {
    double along, across;
};

Span room_of(const Fitted& fitted, py::handle figure) {
    py::object box = figure.attr("bbox");
    double x0 = box.attr("x0").cast<double>(), x1 = box.attr("x1").cast<double>();
    double width = x1 - x0, height = box.attr("height").cast<double>();
    if (fitted.panel.is_none()) return {kMargin * width, kAcross * height};
    py::object panel = fitted.panel.attr("get_window_extent")();
    if (fitted.upright) return {panel.attr("height").cast<double>(), kAcross * width};
    double centre = 0.5 * (panel.attr("x0").cast<double>() + panel.attr("x1").cast<double>());
    return {kMargin * 2.0 * std::min(centre - x0, x1 - centre), kAcross * height};
}

Span drawn_span(const Fitted& fitted) {
    py::object box = fitted.text.attr("get_window_extent")();
    double width = box.attr("width").cast<double>(), height = box.attr("height").cast<double>();
    return fitted.upright ? Span{height, width} : Span{width, height};
}

// The next way of writing a text that runs out of its room, judged by its drawn extent: the next
// of its layouts that may fit, else the text wrapped at its spaces to the characters the room
// holds at the text's drawn width per character, in a smaller font where a word is longer than
// the room or the lines take more than their room across.
void refit(Fitted& fitted, Span drawn, Span room) {
    std::vector<std::string> current = lines_of(text(fitted.text.attr("get_text")()));
    double size = fitted.text.attr("get_fontsize")().cast<double>();
    size_t chars = longest(current);
    if (chars == 0 || drawn.along <= 0.0 || size <= 0.0) return;
    double per_char = drawn.along / static_cast<double>(chars) / size;
    double per_line = drawn.across / static_cast<double>(current.size()) / size;
    while (fitted.used + 1 < fitted.layouts.size())
        if (longest(lines_of(fitted.layouts[++fitted.used])) * per_char * size <= room.along) {
            fitted.text.attr("set_text")(fitted.layouts[fitted.used]);
            return;
        }
    std::vector<std::string> paragraphs = lines_of(fitted.layouts.front());
    double word = static_cast<double>(longest_word(paragraphs));
    size = std::min(size, kMargin * room.along / (per_char * word));
    std::vector<std::string> lines;
    double across = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        double width = std::floor(kMargin * room.along / (per_char * size));
        lines = wrap(paragraphs, static_cast<size_t>(std::max(width, 1.0)));
        across = static_cast<double>(lines.size()) * per_line * size;
        if (across <= kMargin * room.across) break;
        size *= std::sqrt(kMargin * room.across / across);
    }
    if (across > kMargin * room.across) size *= kMargin * room.across / across;
    fitted.text.attr("set_text")(joined(lines));
    fitted.text.attr("set_fontsize")(size);
}

// Constrained layout keeps texts inside the figure but does not shorten them: each text that runs
// out of its room is written anew and the layout drawn again. The redraws are bounded; the last
// one shrinks what still runs out by the ratio it does, which the next layout keeps, as a smaller
// text only gives the others more room.
void fit_texts(py::handle figure, std::vector<Fitted> texts) {
    constexpr int kDraws = 6;
    for (int draw = 1; draw <= kDraws; ++draw) {
        // A text too large to lay out is what is being mended here: the layout's warning about
        // it is not the user's concern.
        py::object warnings = core::global("warnings");
        core::with_context(warnings.attr("catch_warnings")(), [&](py::object) {
            warnings.attr("filterwarnings")("ignore", py::arg("message") = "constrained_layout");
            return figure.attr("draw_without_rendering")();
        });
        bool changed = false;
        for (Fitted& fitted : texts) {
            Span room = room_of(fitted, figure), drawn = drawn_span(fitted);
            if (drawn.along <= room.along && drawn.across <= room.across) continue;
            changed = true;
            if (draw < kDraws) {
                refit(fitted, drawn, room);
                continue;
            }
            double ratio = std::min(room.along / drawn.along, room.across / drawn.across);
            fitted.text.attr("set_fontsize")(kMargin * ratio *
                                             fitted.text.attr("get_fontsize")().cast<double>());
        }
        if (!changed) return;
    }
}

// A title is wrapped as it is given; an axis label breaks before its "(" and "[" parts first.
Fitted fitted_title(py::object drawn, py::object panel) {
    return {drawn, panel, false, {text(drawn.attr("get_text")())}};
}

Fitted fitted_label(py::object panel, const char* axis) {
    py::object drawn = panel.attr(axis).attr("label");
    return {drawn, panel, std::string(axis) == "yaxis",
            label_layouts(text(drawn.attr("get_text")()))};
}

py::object response_curve(py::object sweep, py::object point, py::object path, py::object mesh,
                          py::object component, py::object scale, double reference,
                          py::object quantity, py::object unit, py::object title) {
    std::string mode = text(scale);
    if (mode != "db" && mode != "linear")
        throw py::value_error("scale must be 'db' or 'linear', got " + text(py::repr(scale)));
    if (!(reference > 0.0) || !std::isfinite(reference))
        throw py::value_error("reference must be a positive number, got " +
                              std::to_string(reference));
    const py::object& numpy = np();
    py::object values = core::global("response_at")(sweep, point, mesh, component);
    if (values.attr("ndim").cast<int>() != 1)
        throw py::value_error(
            "the response at this point is a vector or tensor; plot a scalar field (pass "
            "component= for one component of a product space)");
    py::object frequencies = numpy.attr("asarray")(sweep.attr("frequencies"), "float64");
    py::object magnitude = numpy.attr("abs")(values);
    py::object phase = numpy.attr("degrees")(numpy.attr("angle")(values));

    py::object figure = new_figure(py::make_tuple(7.0, 5.0));
    auto axes = core::unpack(figure.attr("subplots")(2, 1, py::arg("sharex") = true), 2);
    std::string what = text(quantity), units = text(unit);
    py::object level = magnitude;
    std::string label = "|" + what + "| [" + units + "]";
    // A sweep's pressure is a complex amplitude: its sound pressure level is that of its RMS,
    // |p| / sqrt(2), as the export writes it. Any other level is 20 log10(|v| / reference).
    bool spl = units == "Pa" && std::abs(reference - 20e-6) < 1e-18;
    if (mode == "db" && spl) {
        level = core::global("sound_pressure_level")(magnitude, py::arg("peak") = true);
        label = kSweepLevelLabel;
    } else if (mode == "db") {
        py::dict ignore;
        ignore["divide"] = "ignore";
        level = core::with_context(numpy.attr("errstate")(**ignore), [&](py::object) {
            return py::object(py::float_(20.0) *
                              numpy.attr("log10")(magnitude / py::float_(reference)));
        });
        label = "|" + what + "| [dB re " + text(py::str("{:g}").attr("format")(reference)) + " " +
                units + "]";
    }
    py::object marker = py::len(frequencies) <= 60 ? py::object(py::str("o")) : py::none();
    axes[0].attr("plot")(frequencies, level, py::arg("marker") = marker);
    axes[0].attr("set_ylabel")(label);
    axes[0].attr("ticklabel_format")(py::arg("axis") = "y", py::arg("useOffset") = false);
    if (mode == "db") keep_level_span(axes[0], level);
    // The phase wraps from +180 to -180 degrees (or back) between two points: a line drawn
    // across would read as a resonance, so it is broken there by a point of NaNs.
    py::object wraps = numpy.attr("flatnonzero")(
        numpy.attr("abs")(numpy.attr("diff")(phase)).attr("__gt__")(py::float_(180.0)));
    wraps = wraps + py::int_(1);
    py::object nan = numpy.attr("nan");
    axes[1].attr("plot")(numpy.attr("insert")(frequencies, wraps, nan),
                         numpy.attr("insert")(phase, wraps, nan), py::arg("marker") = marker);
    axes[1].attr("set_ylabel")(what + " phase [deg]");
    // The frequency axis spans the sweep (both panels share it), not 0 Hz up to it.
    if (py::len(frequencies) > 1) {
        py::object low = numpy.attr("min")(frequencies), high = numpy.attr("max")(frequencies);
        if (core::truthy(low.attr("__lt__")(high))) axes[1].attr("set_xlim")(low, high);
    }
    axes[1].attr("set_ylim")(-180.0, 180.0);
    axes[1].attr("set_yticks")(py::make_tuple(-180, -90, 0, 90, 180));
    axes[1].attr("set_xlabel")("frequency [Hz]");
    for (auto& ax : axes) ax.attr("grid")(true);
    py::object heading = figure.attr("suptitle")(
        title.is_none() ? py::str("response at " + text(py::repr(point))) : py::str(title));
    fit_texts(figure, {fitted_title(heading, py::none()), fitted_label(axes[0], "yaxis"),
                       fitted_label(axes[1], "yaxis"), fitted_label(axes[1], "xaxis")});
    save_png(figure, path);
    return figure;
}

py::object modal_bar_chart(py::object result, py::object path, py::object title) {
    py::list frequencies = core::global("natural_frequencies_hz")(result);
    py::list modes;
    for (size_t i = 1; i <= frequencies.size(); ++i) modes.append(i);
    py::object figure = new_figure(py::make_tuple(7.0, 4.0));
    py::object ax = figure.attr("subplots")();
    py::object bars = ax.attr("bar")(modes, frequencies);
    ax.attr("bar_label")(bars, py::arg("fmt") = "%.4g");
    ax.attr("set_xticks")(modes);
    ax.attr("set_xlabel")("mode");
    ax.attr("set_ylabel")("natural frequency [Hz]");
    ax.attr("set_title")(title.is_none() ? py::str("natural frequencies") : py::str(title));
    fit_texts(figure, {fitted_title(ax.attr("title"), ax), fitted_label(ax, "xaxis"),
                       fitted_label(ax, "yaxis")});
    save_png(figure, path);
    return figure;
}

}  // namespace

VANTLE_MODULE(plots, m) {
    m.doc() =
        "Response curves and modal bar charts saved as PNG (needs the 'plot' extra: "
        "pip install 'vantle[plot]').";
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("Path") = core::import_attr("pathlib", "Path");
    core::from_import(m, "vantle.quantities",
                      {"REFERENCE_PRESSURE", "natural_frequencies_hz", "response_at",
                       "sound_pressure_level"});

    m.def("response_curve", &response_curve, core::counted(), py::arg("sweep"), py::arg("point"), py::arg("path"),
          py::arg("mesh") = py::none(), py::arg("component") = py::none(),
          py::arg("scale") = "db", py::arg("reference") = 20e-6, py::arg("quantity") = "pressure",
          py::arg("unit") = "Pa", py::arg("title") = py::none(),
          "Plots the response of a frequency sweep at a point, its magnitude (scale 'db' with "
          "the default reference 20e-6 and unit 'Pa': the sound pressure level of the "
          "amplitude's RMS, 20 log10(|p| / sqrt(2) / 20 uPa), as the export writes it; scale "
          "'db' otherwise: 20 log10(|v| / reference); 'linear': |v| in `unit`) over its phase "
          "in degrees, against the frequency in Hz, and "
          "saves it as a PNG at `path`. Returns the matplotlib Figure, whose lines hold the "
          "plotted arrays. `component` picks a component of a product space's solution.");
    m.def("modal_bar_chart", &modal_bar_chart, core::counted(), py::arg("result"), py::arg("path"),
          py::arg("title") = py::none(),
          "Plots the natural frequencies in Hz of a modal result as a bar per mode and saves it "
          "as a PNG at `path`. Returns the matplotlib Figure.");
}
